// The token manager's key tree as data: item data bits, the texts of key
// items, the duplicate rule, certificate numbering, the selection walk and
// what a generation's refresh removes, as tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/ostrel/key_tree_model.h"

namespace {

// Each row pairs a generation and slot with the packed item data: V1 sets 0x80000000, V2 sets
// 0x40000000 and II sets 0x20000000, each ORed with the slot. Generation 0 and kGenAll both give
// 0, so neither can tag a key item.
TEST(KeyTreeModel, KeyItemDataCarriesTheGenerationBitAndTheSlot) {
    struct Row {
        uint32_t generation, slot, data;
        // Each slot getter answers only for its own generation; the other two return 0. That is
        // why each row has at most one non-zero slot column.
        uint32_t v1_slot, v2_slot, ii_slot;
    } rows[] = {
        {kGenV1, 0x700, 0x80000700u, 0x700, 0, 0},
        {kGenV1, 0, 0x80000000u, 0, 0, 0},
        {kGenV2, 5, 0x40000005u, 0, 5, 0},
        {kGenII, 1, 0x20000001u, 0, 0, 1},
        {kGenII, 12, 0x2000000Cu, 0, 0, 12},
        {0, 3, 0, 0, 0, 0},
        {kGenAll, 3, 0, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "generation " << r.generation << " slot " << r.slot);
        uint32_t data = KeyItemData(r.generation, r.slot);
        EXPECT_EQ(r.data, data);
        // Zero data has no generation. In every other row, GenerationOfKey recovers exactly the
        // generation that was packed.
        EXPECT_EQ(r.data == 0 ? 0u : r.generation, GenerationOfKey(data));
        EXPECT_EQ(r.v1_slot, SlotOfV1Item(data));
        EXPECT_EQ(r.v2_slot, SlotOfV2Item(data));
        EXPECT_EQ(r.ii_slot, SlotOfIIItem(data));
        EXPECT_EQ(r.generation == kGenV1, IsV1Item(data));
        EXPECT_EQ(r.generation == kGenV2, IsV2Item(data));
        EXPECT_EQ(r.generation == kGenII, IsIIItem(data));
    }
}

// Certificate data puts the key spec in bits 16–23 and the container in bits 8–15. For example,
// container 3 with spec 2 gives 0x00020300. The top byte stays clear, so GenerationOfKey reads it
// as 0.
TEST(KeyTreeModel, CertificateItemDataHoldsContainerAndKeySpec) {
    struct Row {
        uint32_t container, key_spec, data;
    } rows[] = {
        {0, 1, 0x00010000u},
        {3, 2, 0x00020300u},
        {255, 2, 0x0002FF00u},
        {0x1FF, 0x102, 0x0002FF00u},  // each field keeps its own byte
    };
    // The 0x1FF/0x102 row shows both fields cut to their low byte, 0xFF and 0x02. This is why the
    // getters are checked against `& 0xFF`.
    for (const Row& r : rows) {
        uint32_t data = CertItemData(r.container, r.key_spec);
        EXPECT_EQ(r.data, data) << r.container << "/" << r.key_spec;
        EXPECT_EQ(r.container & 0xFF, ContainerOfCertItem(data));
        EXPECT_EQ(r.key_spec & 0xFF, KeySpecOfCertItem(data));
        EXPECT_EQ(0u, GenerationOfKey(data));
    }
}

// Builds a fixed-width, space-padded field like the token's label area, so the label rows can test
// trailing-space handling.
std::string Field(const std::string& text, size_t size) {
    std::string f(size, ' ');
    f.replace(0, text.size(), text);
    return f;
}

TEST(KeyTreeModel, KeyTexts) {
    // Key texts take the form label(name:serial).
    EXPECT_EQ("QEVKey(Key SN:123456789)", KeyItemText("QEVKey", "Key SN", "123456789"));
    EXPECT_STREQ("QEVAutoKeyII", kIIKeyLabel);

    struct LabelRow {
        std::string field;
        std::string shown;
    } labels[] = {
        {Field("DVToken", 32), "QEVKey"},
        {std::string("DVToken\0junk", 12), "QEVKey"},
        {Field("DVToken2", 32), "DVToken2"},
        {Field("dvtoken", 32), "dvtoken"},
        {Field(" DVToken", 32), " DVToken"},
        {Field("Bank Key", 32), "Bank Key"},
        {std::string(32, 'L'), std::string(32, 'L')},  // a full field has no terminator
        {Field("", 32), ""},
    };
    // The exact label DVToken maps to QEVKey, whether space-padded or cut off by a NUL with junk
    // after it. The match is case-sensitive and position-sensitive: dvtoken and " DVToken" stay as
    // they are. Trailing padding is dropped. A 32-byte field with no terminator is shown whole.
    for (const LabelRow& r : labels) {
        EXPECT_EQ(r.shown, V1DisplayLabel(r.field.data(), r.field.size())) << r.field;
    }
    EXPECT_EQ("", V1DisplayLabel(nullptr, 32));

    struct SerialRow {
        std::string field;
        std::string shown;
    } serials[] = {
        {"0123456789ABCDEF", "789ABCDEF"},
        {"0123456789ABCDEFXYZ", "789ABCDEF"},  // the field is 16 characters
        {"A000000000000001", "000000001"},
        {std::string("12345\0", 6) + "0000000000", "12345"},
        {"123456789", "123456789"},
    };
    // The serial field is read as at most 16 characters, and its last nine are shown:
    // "0123456789ABCDEF" gives "789ABCDEF". A NUL ends the field early, and a result shorter than
    // nine characters, such as "12345", is shown whole.
    for (const SerialRow& r : serials) {
        EXPECT_EQ(r.shown, V1SerialText(r.field.data(), r.field.size())) << r.field;
    }

    // Only the exact text AutoRunKey is renamed. A different case or an added suffix passes
    // through unchanged.
    EXPECT_EQ("QEVAutoKey", V2DisplayLabel("AutoRunKey"));
    EXPECT_EQ("autorunkey", V2DisplayLabel("autorunkey"));
    EXPECT_EQ("AutoRunKey2", V2DisplayLabel("AutoRunKey2"));
}

// With check set, AddKey refuses a root whose text equals an existing root's when ASCII case is
// ignored. A trailing space makes the texts differ. With check clear, duplicates go in anyway, and
// a later checked add still compares against those roots.
TEST(KeyTreeModel, ARootWithTheSameTextIgnoringCaseIsNotAddedAgain) {
    struct Row {
        const char* text;
        bool check;
        bool added;
    } rows[] = {
        {"QEVKey(Key SN:000000001)", true, true},
        {"QEVKey(Key SN:000000001)", true, false},
        {"qevkey(KEY sn:000000001)", true, false},
        {"QEVKey(Key SN:000000002)", true, true},
        {"QEVKey(Key SN:000000001) ", true, true},
        {"Unrecognized Velmo", false, true},
        {"Unrecognized Velmo", false, true},
        {"UNRECOGNIZED VELMO", true, false},
        // Letters beyond ASCII (here GBK bytes) compare exactly.
        {"\xC4\xE3(Key SN:1)", true, true},
        {"\xC4\xC3(Key SN:1)", true, true},
    };
    KeyTreeModel m;
    size_t count = 0;
    for (const Row& r : rows) {
        // All the roots share the same data, so any refusal here comes from the text, not the
        // data.
        EXPECT_EQ(r.added, m.AddKey(r.text, KeyItemData(kGenII, 1), r.check)) << r.text;
        count += r.added ? 1 : 0;
        // ASSERT stops the row before Roots().back() could be read from a root count that does not
        // match the table.
        ASSERT_EQ(count, m.Roots().size()) << r.text;
        if (r.added) {
            EXPECT_EQ(r.text, m.Roots().back().text);
            EXPECT_EQ(0, m.Roots().back().image);
        }
    }
}

// AddCertificate returns the certificate's index under its root and names it Certificate plus
// index+1, with image 1. Numbering restarts for each root. An unknown root gives size_t(-1).
TEST(KeyTreeModel, CertificatesAreNumberedPerKeyWithTheirTwoTextItems) {
    KeyTreeModel m;
    ASSERT_TRUE(m.AddKey("A", KeyItemData(kGenV2, 1)));
    ASSERT_TRUE(m.AddKey("B", KeyItemData(kGenII, 2)));
    EXPECT_EQ(0u, m.AddCertificate(0, "Certificate", CertItemData(0, 1)));
    // AddCertificateTexts takes a root index and a certificate index. It adds two leaf children
    // with image 2 and data 0, in the order given.
    m.AddCertificateTexts(0, 0, "Number:User One", "Valid date from 2026-01-01 to 2027-01-01");
    EXPECT_EQ(1u, m.AddCertificate(0, "Certificate", CertItemData(0, 2)));
    EXPECT_EQ(0u, m.AddCertificate(1, "Certificate", CertItemData(4, 1)));
    EXPECT_EQ(static_cast<size_t>(-1), m.AddCertificate(2, "Certificate", 0));
    m.AddCertificateTexts(5, 0, "x", "y");  // no such root: nothing happens

    const KeyTreeNode& a = m.Roots()[0];
    ASSERT_EQ(2u, a.children.size());
    EXPECT_EQ("Certificate1", a.children[0].text);
    EXPECT_EQ("Certificate2", a.children[1].text);
    EXPECT_EQ(1, a.children[1].image);
    EXPECT_EQ(CertItemData(0, 2), a.children[1].data);
    ASSERT_EQ(2u, a.children[0].children.size());
    EXPECT_EQ("Number:User One", a.children[0].children[0].text);
    EXPECT_EQ("Valid date from 2026-01-01 to 2027-01-01", a.children[0].children[1].text);
    for (const KeyTreeNode& t : a.children[0].children) {
        EXPECT_EQ(2, t.image);
        EXPECT_EQ(0u, t.data);
        EXPECT_TRUE(t.children.empty());
    }
    EXPECT_TRUE(a.children[1].children.empty());
    ASSERT_EQ(1u, m.Roots()[1].children.size());
    EXPECT_EQ("Certificate1", m.Roots()[1].children[0].text);
    // FindKey looks up a root by its item data and returns its index, or -1 if no root has that
    // data.
    EXPECT_EQ(1, m.FindKey(KeyItemData(kGenII, 2)));
    EXPECT_EQ(-1, m.FindKey(KeyItemData(kGenII, 3)));
}

// Three keys, one a generation, each with one certificate and its texts.
KeyTreeModel ThreeKeys() {
    KeyTreeModel m;
    m.AddKey("V1", KeyItemData(kGenV1, 0x701));
    // The V1 certificate gets raw data rather than CertItemData, because a V1 selection reports
    // certificate data whole instead of decoding it.
    m.AddCertificate(0, "Certificate", 0x80000005u);
    m.AddCertificateTexts(0, 0, "n", "v");
    m.AddKey("V2", KeyItemData(kGenV2, 2));
    m.AddCertificate(1, "Certificate", CertItemData(3, 2));
    m.AddCertificateTexts(1, 0, "n", "v");
    m.AddKey("II", KeyItemData(kGenII, 3));
    m.AddCertificate(2, "Certificate", CertItemData(1, 1));
    m.AddCertificate(2, "Certificate", CertItemData(1, 2));
    m.AddCertificateTexts(2, 1, "n", "v");
    return m;
}

// A path gives root, certificate and text indices, with -1 for an unset level. A selection below a
// root carries that root's data as key. The row for path {2,1,0} reads certificate 1, whose data
// CertItemData(1,2) gives container 1 and spec 2.
TEST(KeyTreeModel, TheSelectionWalksUpToItsKeyAndCertificate) {
    const KeyTreeModel m = ThreeKeys();
    struct Row {
        KeyTreeModel::Path path;
        uint32_t key, v1_cert;
        uint8_t container, key_spec;
        bool has_cert;
    } rows[] = {
        {{0, -1, -1}, 0x80000701u, 0, 0, 0, false},
        {{0, 0, -1}, 0x80000701u, 0x80000005u, 0, 0, true},
        {{0, 0, 0}, 0x80000701u, 0x80000005u, 0, 0, true},
        {{0, 0, 1}, 0x80000701u, 0x80000005u, 0, 0, true},
        {{1, -1, -1}, 0x40000002u, 0, 0, 0, false},
        {{1, 0, -1}, 0x40000002u, 0, 3, 2, true},
        {{1, 0, 1}, 0x40000002u, 0, 3, 2, true},
        {{2, -1, -1}, 0x20000003u, 0, 0, 0, false},
        {{2, 0, -1}, 0x20000003u, 0, 1, 1, true},
        {{2, 1, 0}, 0x20000003u, 0, 1, 2, true},
        {{-1, -1, -1}, 0, 0, 0, 0, false},
        {{3, -1, -1}, 0, 0, 0, 0, false},
        {{2, 2, -1}, 0x20000003u, 0, 0, 0, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.path.root << "/" << r.path.cert << "/" << r.path.text);
        // Under a V1 key, the certificate's data is returned in v1_cert and container/key_spec
        // stay 0. Under the other generations, the data is split into container and key spec and
        // v1_cert stays 0. A root out of range gives an empty selection. A certificate index out
        // of range keeps the key but reports no certificate.
        KeyTreeSelection s = m.SelectionOf(r.path);
        EXPECT_EQ(r.key, s.key);
        EXPECT_EQ(r.v1_cert, s.v1_cert);
        EXPECT_EQ(r.container, s.container);
        EXPECT_EQ(r.key_spec, s.key_spec);
        EXPECT_EQ(r.has_cert, s.has_cert);
    }
}

// Each row removes one generation's roots; the roots left keep their order and their child.
// Generation 0 removes nothing. The roots are added out of generation order, so removal is shown
// to go by data, not by position.
TEST(KeyTreeModel, DeletingAGenerationKeepsTheOthersAndSelectsTheFirstRoot) {
    struct Row {
        uint32_t generation;
        std::vector<uint32_t> roots;  // data of the roots left, in order
    } rows[] = {
        {kGenV1, {0x40000002u, 0x20000003u, 0x20000004u}},
        {kGenV2, {0x80000701u, 0x20000003u, 0x80000702u, 0x20000004u}},
        {kGenII, {0x40000002u, 0x80000701u, 0x80000702u}},
        {0, {0x40000002u, 0x80000701u, 0x20000003u, 0x80000702u, 0x20000004u}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.generation);
        KeyTreeModel m;
        for (uint32_t data : {0x40000002u, 0x80000701u, 0x20000003u, 0x80000702u, 0x20000004u}) {
            ASSERT_TRUE(m.AddKey(std::to_string(data), data));
            m.AddCertificate(m.Roots().size() - 1, "Certificate", 7);
        }
        // A deep selection is set first so the reset to the first root, with no certificate or
        // text, can be seen afterwards.
        m.Select({4, 0, 1});
        m.DeleteGeneration(r.generation);
        std::vector<uint32_t> left;
        for (const KeyTreeNode& n : m.Roots()) {
            left.push_back(n.data);
            EXPECT_EQ(std::to_string(n.data), n.text);
            EXPECT_EQ(1u, n.children.size());
        }
        EXPECT_EQ(r.roots, left);
        EXPECT_EQ(0, m.Selected().root);
        EXPECT_EQ(-1, m.Selected().cert);
        EXPECT_EQ(-1, m.Selected().text);
        EXPECT_EQ(r.roots[0], m.SelectionOf(m.Selected()).key);
    }

    // The last generation gone: nothing is selected.
    KeyTreeModel m;
    m.AddKey("a", KeyItemData(kGenII, 1));
    m.AddKey("b", KeyItemData(kGenII, 2));
    m.SelectRoot(1);
    // When every root is removed, the selection becomes root -1 and a selection built from it has
    // key 0.
    m.DeleteGeneration(kGenII);
    EXPECT_TRUE(m.Empty());
    EXPECT_EQ(-1, m.Selected().root);
    EXPECT_EQ(0u, m.SelectionOf(m.Selected()).key);
}

}  // namespace
