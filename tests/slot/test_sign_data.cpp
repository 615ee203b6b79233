// Transaction data for confirmed signing, the pure parts: the older cards'
// host-side hash against OpenSSL's SHA-256 state, the single-"<D>" rule,
// the chunk plan, the commands' bytes, the declaration check, the type
// adjustment and the result mapping.
// The mid-state of SHA-256 after a prefix is only reachable through the
// low-level interface, which OpenSSL 3 marks deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <string.h>

#include <string>
#include <vector>

#include "ii/slot/card/sign_data.h"

namespace {

using namespace ii_slot;
using Bytes = std::vector<uint8_t>;


// Copies the characters byte for byte, with no terminating zero.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// An XML text with "<D>" at offset at (filler in a header item's value).
Bytes WithDAt(size_t at, size_t tail = 40) {
    std::string head = "<?xml version=\"1.0\"?><R><H><M><c>Bank</c><v>";
    const std::string close = "</v></M></H>";
    // The filler is sized so that "<D>" lands exactly at offset at. With these strings the header
    // is 44 bytes and the closing tags are 12, so at must be at least 56 or the unsigned
    // subtraction wraps.
    std::string fill(at - head.size() - close.size(), 'x');
    std::string s = head + fill + close + "<D><M><c>To</c><v>" + std::string(tail, 'y') + "</v></M></D></R>";
    EXPECT_EQ(s.find("<D>"), at);
    return Text(s);
}

// Runs SHA-256 over the first n bytes without finishing, then writes the eight 32-bit chaining
// words big-endian as 32 bytes. The tests use only multiples of 64, so no partial block is
// pending. For n = 0 this is SHA-256's initial state.
Bytes ShaState(const Bytes& data, size_t n) {
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, data.data(), n);
    Bytes out;
    for (int i = 0; i < 8; ++i) {
        for (int sh = 24; sh >= 0; sh -= 8) {
            out.push_back(static_cast<uint8_t>(ctx.h[i] >> sh));
        }
    }
    return out;
}

TEST(SignData, OlderCardsGetTheStateOfTheHiddenBlocks) {
    // The prefix is the "<D>" offset rounded down to a multiple of 64, and offset is the
    // remainder. For example, 100 gives 64 and 36, 200 gives 192 and 8, and 63 gives no hidden
    // block at all.
    const struct {
        size_t at;
        uint32_t prefix;
        uint8_t offset;
    } cases[] = {{100, 64, 36}, {63, 0, 63}, {64, 64, 0}, {200, 192, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        Bytes data = WithDAt(c.at);
        SignConfirmData d;
        ASSERT_EQ(SignConfirmPrepare(&d, data.data(), static_cast<uint32_t>(data.size()), kCalgSignSha256), 0u);
        EXPECT_EQ(d.prefix, c.prefix);
        EXPECT_EQ(d.offset, c.offset);
        // sent is checked by pointer equality, so the preparation points into the caller's buffer
        // and the caller must keep that buffer alive.
        EXPECT_EQ(d.sent, data.data() + c.prefix);
        EXPECT_EQ(d.sent_len, data.size() - c.prefix);
        EXPECT_EQ(Bytes(d.state, d.state + d.state_len), ShaState(data, c.prefix));
    }
}

TEST(SignData, WhatTheKeyShowsIsWhatIsSigned) {
    const std::string ok = "<?xml version=\"1.0\"?><R><H><M><c>a</c><v>b</v></M></H><D><M><c>c</c><v>d</v></M></D></R>";
    // The filler is 2048 minus 34, the length of the text up to and including "<D>". So the whole
    // text is 2048 bytes. With "<D>" at 31 the prefix is 0, so all of it is sent, and one byte
    // more is refused.
    const struct {
        std::string text;
        uint32_t rc;
    } cases[] = {
        {ok, 0},
        {"<?xml version=\"1.0\"?><R><H></H><D/></R>", kSignBadData},  // no "<D>"
        {"<?xml version=\"1.0\"?><R><H><M><c>a</c><v><![CDATA[<D>]]></v></M></H><D><M><c>c</c><v>d</v></M></D></R>",
         kSignBadData},
        {"<?xml version=\"1.0\"?><R><H><!-- x --></H><D><M><c>c</c><v>d</v></M></D></R>", kSignBadData},
        {"<?xml version=\"1.0\"?><R><H></H><D><M><c>c</c><v><![CDATA[x]]></v></M></D></R>", 0},  // after it
        {"<?xml version=\"1.0\"?><R><H></H><D><M><c>c</c><v><![CDATA[<D>]]></v></M></D></R>", kSignBadData},
        {"<?xml version=\"1.0\"?><R><H></H><D>" + std::string(2048 - 34, 'z'), 0},             // 2048 sent
        {"<?xml version=\"1.0\"?><R><H></H><D>" + std::string(2049 - 34, 'z'), kSignBadData},  // 2049
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 90));
        Bytes data = Text(c.text);
        SignConfirmData d;
        EXPECT_EQ(SignConfirmPrepare(&d, data.data(), static_cast<uint32_t>(data.size()), kCalgSignSha256), c.rc);
    }
    Bytes data = Text(ok);
    SignConfirmData d;
    // Only SHA-256 signing is prepared this way. SM3, a null result struct and null data all give
    // 4.
    EXPECT_EQ(SignConfirmPrepare(&d, data.data(), static_cast<uint32_t>(data.size()), kCalgSignSm3), 4u);
    EXPECT_EQ(SignConfirmPrepare(nullptr, data.data(), 10, kCalgSignSha256), 4u);
    EXPECT_EQ(SignConfirmPrepare(&d, nullptr, 10, kCalgSignSha256), 4u);
}

// Data under 1792 bytes goes in one phase-1 step. Otherwise phase 4 takes the first 1792 (1760 for
// SM2), phase 5 takes each further full chunk, and phase 6 takes the rest, which may be a full
// chunk or nothing. For example, 4000 splits as 1792, 1792 and 416.
TEST(SignData, ChunkPlan) {
    struct Step {
        uint8_t phase;
        uint32_t length;
    };
    const struct {
        uint32_t length;
        bool sm2;
        std::vector<Step> steps;
    } cases[] = {
        {1, false, {{1, 1}}},
        {1791, false, {{1, 1791}}},
        {1791, true, {{1, 1791}}},
        {1792, false, {{4, 1792}, {6, 0}}},
        {1793, false, {{4, 1792}, {6, 1}}},
        {1793, true, {{4, 1760}, {6, 33}}},
        {4000, false, {{4, 1792}, {5, 1792}, {6, 416}}},
        {3584, false, {{4, 1792}, {6, 1792}}},
        {3585, false, {{4, 1792}, {5, 1792}, {6, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        SignConfirmStep s[48];
        ASSERT_EQ(SignConfirmPlan(c.length, c.sm2, s, 48), c.steps.size());
        uint32_t pos = 0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(s[i].phase, c.steps[i].phase);
            EXPECT_EQ(s[i].length, c.steps[i].length);
            EXPECT_EQ(s[i].start, pos);
            pos += s[i].length;
        }
        EXPECT_EQ(pos, c.length);
    }
    SignConfirmStep s[2];
    // Too few slots or a null array give 0, never a partial plan.
    EXPECT_EQ(SignConfirmPlan(4000, false, s, 2), 0u);
    EXPECT_EQ(SignConfirmPlan(65536, true, nullptr, 48), 0u);
    SignConfirmStep big[48];
    // 65536 for SM2 is 1760 first, then 63776 left: 35 chunks of 1792 and a last one of 1056,
    // which makes 37 steps.
    EXPECT_EQ(SignConfirmPlan(65536, true, big, 48), 37u);
}

TEST(SignData, CommandBytes) {
    Bytes data(2000);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i);
    }
    uint8_t cmd[kSignCommandMax];
    // Whole data, phase 1: C1 empty.
    SignConfirmData whole;
    SignConfirmWhole(&whole, data.data(), 10);
    // The header is class 80, instruction 38, P1 the phase and P2 the second argument, then a
    // three-byte extended length 00 00 13. 0x13 is 19: C0 with 90 01 (4 bytes), an empty C1 (2),
    // and C2 with a two-byte length and ten data bytes (13).
    uint32_t n = BuildSignConfirmCommand({1, 0, 10}, 6, 0x9001, whole, cmd, sizeof cmd);
    const Bytes expect1 = {0x80, 0x38, 0x01, 0x06, 0x00, 0x00, 0x13, 0xC0, 0x02, 0x90, 0x01, 0xC1, 0x00,
                           0xC2, 0x00, 0x0A, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(Bytes(cmd, cmd + n), expect1);
    // Older cards, phase 4: state, then prefix count and offset before the chunk.
    SignConfirmData old;
    memset(&old, 0, sizeof old);
    old.state_len = 32;
    memset(old.state, 0xAB, 32);
    old.prefix = 0x40;
    old.offset = 36;
    old.sent = data.data();
    old.sent_len = 1900;
    n = BuildSignConfirmCommand({4, 0, 1792}, 1, 0x9000, old, cmd, sizeof cmd);
    // The sum is 7 header bytes, C0 (4), C1 with 32 state bytes (34), the C2 tag and two-byte
    // length (3), a four-byte prefix count with a one-byte offset (5), and the chunk.
    ASSERT_EQ(n, 7u + 4 + 2 + 32 + 3 + 5 + 1792);
    EXPECT_EQ(Bytes(cmd, cmd + 7), (Bytes{0x80, 0x38, 0x04, 0x01, 0x00, 0x07, 0x2E}));
    // Byte 45 follows the header, C0 and C1 (7 + 4 + 34). C2's length 0x0705 is 5 + 1792, and its
    // value begins 00 00 00 40 (prefix 64) and 36 before data[0].
    EXPECT_EQ(Bytes(cmd + 45, cmd + 55), (Bytes{0xC2, 0x07, 0x05, 0x00, 0x00, 0x00, 0x40, 36, 0, 1}));
    // Later phases carry the raw chunk; an empty phase 6 still has its
    // extended length (00 00 00), not the bare header.
    n = BuildSignConfirmCommand({6, 1792, 108}, 1, 0x9000, old, cmd, sizeof cmd);
    ASSERT_EQ(n, 7u + 108);
    // P2 is 0 here although 1 was passed. The extended length 00 00 6C is followed directly by
    // data from start 1792, with no tags.
    EXPECT_EQ(Bytes(cmd, cmd + 8), (Bytes{0x80, 0x38, 0x06, 0x00, 0x00, 0x00, 108, data[1792]}));
    n = BuildSignConfirmCommand({6, 1900, 0}, 1, 0x9000, old, cmd, sizeof cmd);
    EXPECT_EQ(Bytes(cmd, cmd + n), (Bytes{0x80, 0x38, 0x06, 0x00, 0x00, 0x00, 0x00}));
    // A 6-byte buffer cannot hold the 7-byte header.
    EXPECT_EQ(BuildSignConfirmCommand({6, 1900, 0}, 1, 0x9000, old, cmd, 6), 0u);
    // Out of range or too small a buffer: nothing.
    EXPECT_EQ(BuildSignConfirmCommand({6, 1800, 200}, 1, 0x9000, old, cmd, sizeof cmd), 0u);
    // The phase-1 command needs 26 bytes, more than 20.
    EXPECT_EQ(BuildSignConfirmCommand({1, 0, 10}, 6, 0x9001, whole, cmd, 20), 0u);
    // Phase 2 builds no command.
    EXPECT_EQ(BuildSignConfirmCommand({2, 0, 10}, 6, 0x9001, whole, cmd, sizeof cmd), 0u);
}

// The text must begin with "<?xml" at offset 0, in that case. After it, the markers must appear in
// order within the given length, each one after the previous, as the rows' comments show.
TEST(SignData, QuickTestOfTheText) {
    const struct {
        const char* text;
        bool like;
    } cases[] = {
        {"<?xml version=\"1.0\"?><R><H><M><c>a</c><v>1</v></M></H><D></D></R>", true},
        {"<?xmlRH/HD/D/R", true},
        {"<?xml?><R><H/><D/></R>", false},        // no "/H" after the "H"
        {"<?xml?><D></D><R><H></H></R>", false},  // no "D" after the "/H"
        {"<?xml?><R><H></H><D></D>", false},      // no "/R"
        {"<R><H></H><D></D></R>", false},          // not begun by "<?xml"
        {" <?xml?><R><H></H><D></D></R>", false},
        {"<?XML?><R><H></H><D></D></R>", false},
        {"<?xm", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const Bytes data = Text(c.text);
        EXPECT_EQ(IsSignXmlLike(data.data(), static_cast<uint32_t>(data.size())), c.like) << c.text;
    }
    const Bytes whole = Text("<?xml?><R><H></H><D></D></R>");
    // Dropping the last two bytes removes "R>", so no "/R" is left within the length.
    EXPECT_FALSE(IsSignXmlLike(whole.data(), static_cast<uint32_t>(whole.size()) - 2));  // the length bounds it
    EXPECT_FALSE(IsSignXmlLike(nullptr, 10));
}

// Only "DOCTYPE" or "ENTITY" directly after "<!" is refused, in either case and also with a zero
// byte after each character. The same words elsewhere, after "<!--", or cut short pass.
TEST(SignData, DeclarationsAreRefusedInAnyForm) {
    const struct {
        Bytes data;
        bool refused;
    } cases[] = {
        {Text("<?xml version=\"1.0\"?><!DOCTYPE R [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><R/>"), true},
        {Text("<!doctype r><R/>"), true},
        {Text("<R><!ENTITY x \"y\"></R>"), true},
        {Bytes{'<', 0, '!', 0, 'D', 0, 'O', 0, 'C', 0, 'T', 0, 'Y', 0, 'P', 0, 'E', 0}, true},
        {Text("<R><H/><D>DOCTYPE ENTITY</D></R>"), false},
        {Text("<!-- DOCTYPE --><R/>"), false},
        {Text("<!DOCTYP"), false},
        {Bytes{}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SignDataHasDeclarations(c.data.data(), static_cast<uint32_t>(c.data.size())), c.refused)
            << std::string(c.data.begin(), c.data.end());
    }
    EXPECT_FALSE(SignDataHasDeclarations(nullptr, 5));
}

// Under SHA-256, type 1 becomes 3. Under SM3 the type is kept, except that an older card turns 2
// into 1. With 0x8004, 2 also becomes 1.
TEST(SignData, TypeByHashAndResultMapping) {
    const struct {
        uint32_t type, alg;
        bool old_card;
        uint32_t out;
    } types[] = {
        {1, kCalgSignSha256, false, 3}, {2, kCalgSignSha256, false, 2}, {3, kCalgSignSha256, true, 3},
        {1, kCalgSignSm3, false, 1},    {2, kCalgSignSm3, false, 2},    {3, kCalgSignSm3, false, 3},
        {2, kCalgSignSm3, true, 1},     {2, 0x8004, false, 1},
    };
    for (const auto& t : types) {
        EXPECT_EQ(AdjustSignDataType(t.type, t.alg, t.old_card), t.out) << t.type << " " << t.alg;
    }
    // 6FF8 and 6FF9 get their own codes, 6985 and 6FEB share one, and an already mapped value, any
    // other card status and 0 pass unchanged.
    const struct {
        uint32_t in, out;
    } map[] = {{0, 0},
               {0x80616FF8u, 0x8010006Eu},
               {0x8010006Eu, 0x8010006Eu},
               {0x80616FF9u, 0x80100007u},
               {0x80616985u, 0x80090005u},
               {0x80616FEBu, 0x80090005u},
               {0x80616A88u, 0x80616A88u},
               {0xE0600005u, 0xE0600005u}};
    for (const auto& m : map) {
        EXPECT_EQ(MapSignConfirmResult(m.in), m.out) << std::hex << m.in;
    }
    // Maps 0, 1 and 2 to 64, 128 and 256 bytes.
    EXPECT_EQ(SignConfirmSignatureLength(0), 64u);
    EXPECT_EQ(SignConfirmSignatureLength(1), 128u);
    EXPECT_EQ(SignConfirmSignatureLength(2), 256u);
}

}  // namespace
