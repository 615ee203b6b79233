// The provider's object bookkeeping: handle checks, counters that skip live
// handles, lists found by handle value only, the container-name parser and
// the copy-out rule.
#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <string>

#include "ii/csp/csp_objects.h"
#include "ii/csp/csp_sign_util.h"

namespace {

// Only a handle is stored: the lists in these tests look objects up by this field alone.
struct Obj {
    uint64_t handle;
};

// The slot is the top byte of a 32-bit handle, accepted from 0 to 12, and the low 24 bits must not
// be zero. Anything above bit 31, such as 0x100000001, gives -1. So does 0x05000000, whose counter
// part is zero.
TEST(CspObjects, HandleSlotTakesOnlyOurValues) {
    struct Row {
        uint64_t handle;
        int slot;
    } rows[] = {
        {0x00000001, 0},        {0x0B000005, 11},        {0x0C000001, 12},       {0x0D000001, -1},
        {0xFF000001, -1},       {0xFFFFFFFF, -1},        {0, -1},                {0x05000000, -1},
        {0x100000001ull, -1},   {0x8000000001000001ull, -1},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(csp::HandleSlot(r.handle), r.slot) << std::hex << r.handle;
    }
}

// Next joins the slot byte with a counter shared across all slots and skips every value the
// predicate reports live. That is why slot 12 continues at 4 after slot 3 used 3.
TEST(CspObjects, CounterSkipsLiveHandlesAfterAWrap) {
    csp::ObjectList<Obj> list;
    csp::HandleCounter counter;
    auto live = [&](uint64_t h) { return list.Find(h) != nullptr; };
    uint64_t first = counter.Next(3, live);
    EXPECT_EQ(first, 0x03000001u);
    list.Add(new Obj{first});
    list.Add(new Obj{0x03000002});
    // The next call then gives the counter's last value, 0xFFFFFF, before it wraps back to 1.
    counter.Set(csp::kCounterMax - 1);
    EXPECT_EQ(counter.Next(3, live), 0x03FFFFFFu);
    // Wraps to 1 and 2, both live: 3 is next.
    EXPECT_EQ(counter.Next(3, live), 0x03000003u);
    EXPECT_EQ(counter.Next(12, live), 0x0C000004u);
}

// Removing an absent handle returns false and leaves the count unchanged; Clear empties the list
// so no earlier handle is found.
TEST(CspObjects, ListsFindRemoveAndClearByHandle) {
    csp::ObjectList<Obj> list;
    for (uint64_t h = 1; h <= 5; ++h) {
        ASSERT_TRUE(list.Add(new Obj{h}));
    }
    EXPECT_EQ(list.Find(0), nullptr);
    EXPECT_NE(list.Find(3), nullptr);
    EXPECT_TRUE(list.Remove(3));
    EXPECT_FALSE(list.Remove(3));
    EXPECT_EQ(list.Find(3), nullptr);
    EXPECT_EQ(list.Count(), 4u);
    list.Clear();
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_EQ(list.Find(1), nullptr);
}

// The parser splits an optional reader prefix from the name and cuts the name at the first -SIG or
// -EXC, dropping everything after that marker. The name may have up to 63 characters after the cut
// and the reader up to 260; longer ones give 87. A null or empty text yields empty fields with rc
// 0.
TEST(CspObjects, ContainerTextForms) {
    std::string long_reader(261, 'r');
    std::string max_reader(260, 'r');
    std::string n60(60, 'n'), n63(63, 'n');
    struct Row {
        std::string text;
        bool null_text;
        uint32_t rc;
        bool reader;
        const char* reader_text;
        const char* name;
    } rows[] = {
        {"", true, 0, false, "", ""},
        {"", false, 0, false, "", ""},
        {"VT-RSA", false, 0, false, "", "VT-RSA"},
        {"VT-RSA-SIG", false, 0, false, "", "VT-RSA"},
        {"VT-RSA-EXC", false, 0, false, "", "VT-RSA"},
        {"Work-EXC-SIG", false, 0, false, "", "Work"},
        {"A-SIGB-EXC", false, 0, false, "", "A"},
        {"\\\\.\\anything\\VT-RSA", false, 0, true, "anything", "VT-RSA"},
        {"\\\\.\\reader\\Work-SIG", false, 0, true, "reader", "Work"},
        {"\\\\.\\reader\\", false, 0, true, "reader", ""},
        {"\\\\.\\reader", false, 0, true, "reader", ""},
        {"\\\\.\\" + max_reader + "\\X", false, 0, true, max_reader.c_str(), "X"},
        {"\\\\.\\" + long_reader + "\\X", false, 87, false, "", ""},
        {std::string(63, 'n'), false, 0, false, "", nullptr},
        {std::string(64, 'n'), false, 87, false, "", ""},
        {"\\\\.\\r\\" + std::string(64, 'n'), false, 87, false, "", ""},
        // The length counts the name after the cuts.
        {n60 + "-SIG" + std::string(40, 'x'), false, 0, false, "", n60.c_str()},
        {n63 + "-EXC", false, 0, false, "", n63.c_str()},
        {n63 + "n-EXC", false, 87, false, "", ""},
        {"\\\\.\\r\\" + n60 + "-EXC-SIG", false, 0, true, "r", n60.c_str()},
    };
    for (const Row& r : rows) {
        csp::ContainerText t;
        uint32_t rc = csp::ParseContainerText(r.null_text ? nullptr : r.text.c_str(), &t);
        EXPECT_EQ(rc, r.rc) << r.text;
        // After a refusal the output fields are not inspected.
        if (rc != 0) {
            continue;
        }
        EXPECT_EQ(t.has_reader, r.reader) << r.text;
        EXPECT_STREQ(t.reader, r.reader_text) << r.text;
        // A null name in a row means the whole text is expected back unchanged as the name.
        EXPECT_STREQ(t.name, r.name != nullptr ? r.name : r.text.c_str()) << r.text;
    }
}

// A null buffer only reports the size, 7 here, including the terminator. A buffer that is too
// small gets 234, the needed length and no bytes written, so the 0xCC fill stays. A large enough
// buffer receives the value and the exact length.
TEST(CspObjects, CopyOutRule) {
    const char value[] = "VT-RSA";
    uint8_t buf[16];
    uint32_t len = 0;
    EXPECT_EQ(csp::CopyOut(nullptr, &len, value, 7), 0u);
    EXPECT_EQ(len, 7u);
    len = 6;
    memset(buf, 0xCC, sizeof buf);
    EXPECT_EQ(csp::CopyOut(buf, &len, value, 7), 234u);
    EXPECT_EQ(len, 7u);
    EXPECT_EQ(buf[0], 0xCC);
    len = sizeof buf;
    EXPECT_EQ(csp::CopyOut(buf, &len, value, 7), 0u);
    EXPECT_EQ(len, 7u);
    EXPECT_STREQ(reinterpret_cast<char*>(buf), "VT-RSA");
}

// The scan looks at most at bound + 1 bytes. A NUL at index 20 with bound 20 gives 20, and 21
// bytes without a NUL give -1 without reading past the array.
TEST(CspObjects, BoundedLengthReadsNoFurtherThanTheBound) {
    char pin[21];
    memset(pin, 'x', sizeof pin);
    EXPECT_EQ(csp::BoundedLength(pin, 20), -1);
    pin[20] = 0;
    EXPECT_EQ(csp::BoundedLength(pin, 20), 20);
    pin[5] = 0;
    EXPECT_EQ(csp::BoundedLength(pin, 20), 5);
}

// Unknown algorithms report value length 0 and card id -1, so callers can refuse them before
// reaching the card.
TEST(CspSignUtil, HashTableAndCardIds) {
    struct Row {
        uint32_t alg;
        uint32_t value_len;
        int card_id;
    } rows[] = {
        {csp::kAlgMd5, 16, 4},    {csp::kAlgSha1, 20, 0},   {csp::kAlgSsl3ShaMd5, 36, 5},
        {csp::kAlgSha256, 32, 1}, {csp::kAlgSha384, 48, 2}, {csp::kAlgSha512, 64, 3},
        {csp::kAlgSm3, 32, 6},    {0x8001, 0, -1},          {0x6603, 0, -1},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(csp::HashValueLength(r.alg), r.value_len) << std::hex << r.alg;
        EXPECT_EQ(csp::CardHashId(r.alg), r.card_id) << std::hex << r.alg;
    }
}

// RSA signatures are reversed as a whole. SM2 reverses r and s each on its own, so a second call
// restores the original order.
TEST(CspSignUtil, SignatureByteOrder) {
    uint8_t rsa[128], sm2[64];
    for (int i = 0; i < 128; ++i) rsa[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 64; ++i) sm2[i] = static_cast<uint8_t>(i);
    csp::SignatureByteOrder(rsa, 128, false);
    EXPECT_EQ(rsa[0], 127);
    EXPECT_EQ(rsa[127], 0);
    csp::SignatureByteOrder(sm2, 64, true);
    // r then s, each reversed on its own.
    EXPECT_EQ(sm2[0], 31);
    EXPECT_EQ(sm2[31], 0);
    EXPECT_EQ(sm2[32], 63);
    EXPECT_EQ(sm2[63], 32);
    csp::SignatureByteOrder(sm2, 64, true);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(sm2[i], i);
}

}  // namespace
