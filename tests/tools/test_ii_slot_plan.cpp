// The II slot records' change planner as a table: the container table a
// record holds and what it cached and registered, the key's table now, the
// PIN-change and content-change flags in; the steps out, in order.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tools/common/ii_slot_plan.h"

namespace {

// A container row: exchange and signature certificate lengths (0: no
// certificate), SM2 flags.
struct RowSpec {
    const char* name;
    uint32_t exch_len, sig_len;
    uint8_t exch_sm2, sig_sm2;
};

// Zeroes the whole row first, so fields the spec does not set stay zero and the name always ends
// in a zero byte; a null name returns that zeroed row, which kNone below uses for a container that
// is no longer there.
ContainerInfo MakeRow(const RowSpec& s) {
    ContainerInfo r;
    memset(&r, 0, sizeof r);
    if (s.name == nullptr) {
        return r;
    }
    // Copying at most one byte less than the field keeps its last byte zero from the memset, so a
    // name longer than the field is cut but still terminated.
    strncpy(r.name, s.name, sizeof r.name - 1);
    // A zero length leaves the exchange fields zeroed, which is how a row carries no exchange
    // certificate; the signature fields below follow the same rule.
    if (s.exch_len != 0) {
        r.exch_cert_flags = 3;
        r.exch_cert_len = s.exch_len;
        r.exch_cert_entry = 2;
    }
    if (s.sig_len != 0) {
        r.sig_cert_flags = 3;
        r.sig_cert_len = s.sig_len;
        r.sig_cert_entry = 1;
    }
    r.exch_sm2 = s.exch_sm2;
    r.sig_sm2 = s.sig_sm2;
    return r;
}

// "D0.1 X0.1 L0.1 R0.1 C1.2": delete, drop, load, register, compare, with
// container and key spec.
std::string Text(const std::vector<IIPlanStep>& steps) {
    std::string s;
    for (const IIPlanStep& st : steps) {
        // Maps the action number to its letter: 1 C, 2 D, 3 X, 4 L, 5 R, while 0 and anything from
        // 6 up print '?'; action 3 on container 0, spec 1, gives "X0.1".
        const char kinds[] = "?CDXLR";
        if (!s.empty()) s += ' ';
        s += kinds[st.action < 6 ? st.action : 0];
        s += std::to_string(st.container) + "." + std::to_string(st.spec);
    }
    return s;
}

const RowSpec kRsa = {"VT-RSA", 900, 800, 0, 0};
// Same as kRsa except the exchange length, 901 instead of 900, which drives the length-changed
// cases.
const RowSpec kRsaRenewedExch = {"VT-RSA", 901, 800, 0, 0};
const RowSpec kSm2 = {"VT-SM2", 0, 600, 0, 1};
const RowSpec kNone = {nullptr, 0, 0, 0, 0};
// kA and kB differ only in name, so the rename case moves one name between rows with the same
// certificate.
const RowSpec kB = {"B", 700, 0, 0, 0};
const RowSpec kA = {"A", 700, 0, 0, 0};

// Pair states by letters, two per container (exchange, signature): '-'
// nothing, 'c' cached, 'r' cached and registered; an upper-case letter
// marks the pair compared and equal, '!' compared and different (cached
// and registered).
std::vector<IIPairState> Pairs(const char* s) {
    std::vector<IIPairState> v;
    for (; *s; ++s) {
        // '-' and any letter not listed leave the state all zero, meaning nothing cached.
        IIPairState p = {0, 0, 0};
        switch (*s) {
        case 'c': p = {1, 0, 0}; break;
        case 'r': p = {1, 1, 0}; break;
        case 'C': p = {1, 0, 1}; break;
        case 'R': p = {1, 1, 1}; break;
        // Like 'R' but with the compare field set to 2, marking a pair compared and found
        // different.
        case '!': p = {1, 1, 2}; break;
        default: break;
        }
        v.push_back(p);
    }
    return v;
}

// One table row: the case text, the old and new container rows, the pair-state letters for Pairs,
// the three input flags, the expected return and the expected steps as Text prints them.
struct Case {
    const char* what;
    std::vector<RowSpec> old_rows, new_rows;
    const char* pairs;
    bool registering, content_changed, reregister;
    bool complete;
    const char* steps;
};

TEST(IISlotPlan, Table) {
    const Case cases[] = {
        {"new key, PIN still issued: read, register nothing", {}, {kRsa, kSm2}, "", false, true, false, true,
         "L0.1 L0.2 L1.2"},
        {"PIN changed since: register from the cache, exchange first, never SM2", {kRsa, kSm2}, {kRsa, kSm2},
         "cc-c", true, false, false, true, "R0.1 R0.2"},
        {"unchanged and registered: nothing at all", {kRsa, kSm2}, {kRsa, kSm2}, "rr-c", true, false, false, true, ""},
        {"content change: compare the same-length certificates first", {kRsa, kSm2}, {kRsa, kSm2}, "rr-c", true,
         true, false, false, "C0.1 C0.2 C1.2"},
        {"renewed with the same length: the differing one is replaced", {kRsa, kSm2}, {kRsa, kSm2}, "!R-C", true,
         true, false, true, "D0.1 X0.1 L0.1 R0.1"},
        {"all equal after comparing: nothing written", {kRsa, kSm2}, {kRsa, kSm2}, "RR-C", true, true, false, true,
         ""},
        {"container deleted: both key specs removed", {kRsa, kSm2}, {kNone, kSm2}, "rr-c", true, false, false, true,
         "D0.1 D0.2 X0.1 X0.2"},
        {"length changed: replaced; the other pair of the row compared", {kRsa}, {kRsaRenewedExch}, "rr", true,
         false, false, false, "C0.2"},
        {"length changed, other pair compared equal", {kRsa}, {kRsaRenewedExch}, "rR", true, false, false, true,
         "D0.1 X0.1 L0.1 R0.1"},
        {"PIN change due again: registrations go, caches stay", {kRsa, kSm2}, {kRsa, kSm2}, "rr-c", false, false,
         false, true, "D0.1 D0.2"},
        {"tables rebuilt: compared, then registered again", {kRsa}, {kRsa}, "rr", true, false, true, false,
         "C0.1 C0.2"},
        {"tables rebuilt, bytes equal", {kRsa}, {kRsa}, "RR", true, false, true, true, "R0.1 R0.2"},
        {"renamed onto a name another container gave up: deletions first", {kA, kB}, {kB, kNone}, "r-r-", true,
         false, false, true, "D0.1 D1.1 X0.1 X1.1 L0.1 R0.1"},
        {"an earlier load failed: read again", {kRsa}, {kRsa}, "-r", true, false, false, true,
         "D0.1 L0.1 R0.1"},
        {"more containers than before", {kRsa}, {kRsa, kSm2}, "rr", true, false, false, true, "L1.2"},
        {"fewer containers than before", {kRsa, kSm2}, {kRsa}, "rr-c", true, false, false, true, "D1.2 X1.2"},
        {"key gone from the table entirely", {kRsa}, {}, "rr", true, false, false, true, "D0.1 D0.2 X0.1 X0.2"},
    };
    for (const Case& c : cases) {
        std::vector<ContainerInfo> o, n;
        for (const RowSpec& s : c.old_rows) o.push_back(MakeRow(s));
        for (const RowSpec& s : c.new_rows) n.push_back(MakeRow(s));
        std::vector<IIPairState> pairs = Pairs(c.pairs);
        // Pads the pair states with zeros to two per container of the larger table, plus two more;
        // old 2 rows and new 1 row give 2*2+2 = 6 entries.
        pairs.resize(2 * std::max(o.size(), n.size()) + 2, IIPairState{0, 0, 0});
        IIPlanInput in;
        // An empty table is passed as a null pointer with a zero count, as the "key gone" case
        // needs.
        in.old_rows = o.empty() ? nullptr : o.data();
        in.old_count = static_cast<uint32_t>(o.size());
        in.new_rows = n.empty() ? nullptr : n.data();
        in.new_count = static_cast<uint32_t>(n.size());
        in.pairs = pairs.data();
        in.registering = c.registering;
        in.content_changed = c.content_changed;
        in.reregister = c.reregister;
        std::vector<IIPlanStep> steps;
        // In the table, each case expecting false plans only compare steps.
        EXPECT_EQ(PlanSlotRecordChanges(in, &steps), c.complete) << c.what;
        EXPECT_EQ(Text(steps), c.steps) << c.what;
    }
}

// Counts beyond the 16 containers a key reports are cut to 16; a null
// table counts as empty; no pair states means nothing cached.
TEST(IISlotPlan, CountsAndNullTablesAreBounded) {
    // Twenty rows, each with only an exchange certificate, four more than the planner keeps.
    std::vector<ContainerInfo> n(20, MakeRow(kB));
    IIPlanInput in;
    // Zeroing the input leaves the pair-state pointer null, so every pair counts as nothing
    // cached.
    memset(&in, 0, sizeof in);
    in.old_rows = nullptr;
    // A count of 1000 with a null table must still read as an empty old table.
    in.old_count = 1000;
    in.new_rows = n.data();
    in.new_count = 1000;
    in.registering = true;
    std::vector<IIPlanStep> steps;
    ASSERT_TRUE(PlanSlotRecordChanges(in, &steps));
    // Sixteen containers at two steps each gives 32 steps, all on the exchange spec since no row
    // has a signature certificate.
    EXPECT_EQ(steps.size(), 2u * kIIMaxContainers);
    for (const IIPlanStep& s : steps) {
        EXPECT_LT(s.container, kIIMaxContainers);
        EXPECT_EQ(s.spec, kIIExchangeSpec);
    }
    // The count stays at 1000 and the same vector is reused, so an empty result shows both that a
    // null new table counts as empty and that the planner clears the output instead of appending.
    in.new_rows = nullptr;
    ASSERT_TRUE(PlanSlotRecordChanges(in, &steps));
    EXPECT_TRUE(steps.empty());
}

}  // namespace
