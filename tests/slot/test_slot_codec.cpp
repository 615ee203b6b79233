// Frame codec, secure-messaging wrapping, hex and command-set helpers: pure
// code, checked against the fixed cases of the protocol.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>

#include <vector>

#include "libs/alg/des.h"
#include "libs/alg/sm4.h"
#include "ii/slot/card/card_apdu.h"
#include "ii/slot/card/hex_util.h"
#include "ii/slot/device/hid_frame.h"
#include "ii/slot/device/hid_port.h"
#include "libs/config/device_ids.h"
#include "ii/slot/device/hid_transport.h"
#include "ii/slot/device/secure_channel.h"
#include "ii/slot/device/slot_names.h"
#include "ii/slot/slot_status.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each case pairs a payload length with its report id and that id's frame length. A frame has
// three header bytes, so ids change where n + 3 passes a frame: 269 + 3 = 272 fills id 34 exactly,
// while 270 moves to id 35 and its 336-byte frame.
TEST(SlotCodecFrame, ReportIdAndLengthTable) {
    struct Case {
        uint32_t n;
        uint8_t id;
        uint32_t frame;
    };
    const Case cases[] = {
        {0, 1, 8},       {5, 1, 8},       {6, 2, 16},      {269, 34, 272},   {270, 35, 336},
        {525, 38, 528},  {526, 39, 656},  {1037, 42, 1040}, {1038, 43, 1296}, {2061, 46, 2064},
        {4109, 54, 4112},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HidReportIdFor(c.n), c.id) << c.n;
        EXPECT_EQ(HidFrameLength(c.id), c.frame) << c.n;
    }
    // 4109 + 3 = 4112 is the largest frame in the table, so 4110 gets no id and the result is 0.
    EXPECT_EQ(HidReportIdFor(4110), 0);
    // Id 0 maps to no frame length at all.
    EXPECT_EQ(HidFrameLength(0), 0u);
}

// A 270-byte payload takes id 35 (336 bytes), so the pad byte must read 336 - 270 - 3 = 63. The
// bytes after the payload must be zeros.
TEST(SlotCodecFrame, BuildSetsPadAndType) {
    Bytes payload(270, 0xAB);
    // The buffer is prefilled with 0xEE, so the zero checked just after the payload shows the
    // builder writes the pad itself.
    Bytes out(HID_FRAME_BUFFER, 0xEE);
    uint32_t len = 0;
    ASSERT_EQ(HidBuildFrame(4, payload.data(), 270, out.data(), static_cast<uint32_t>(out.size()), &len), 0u);
    EXPECT_EQ(len, 336u);
    EXPECT_EQ(out[0], 35);
    EXPECT_EQ(out[1], 336 - 270 - 3);
    EXPECT_EQ(out[2], 4);
    EXPECT_EQ(out[3 + 269], 0xAB);
    EXPECT_EQ(out[3 + 270], 0);
    // One byte short of the 336-byte frame is refused, although the payload alone would fit.
    EXPECT_EQ(HidBuildFrame(4, payload.data(), 270, out.data(), 335, &len), SLOT_E_BUFFER_TOO_SMALL);
    // 4110 bytes have no report id, so this is a bad argument whatever room the output has.
    EXPECT_EQ(HidBuildFrame(4, payload.data(), 4110, out.data(), 8000, &len), SLOT_E_BAD_ARGUMENT);
}

// A reply frame as the device would send it: id, pad, type, then d payload
// bytes and the pad.
Bytes Reply(uint8_t id, uint8_t pad, uint8_t type) {
    // Sized to the largest reply a read can return and zero-filled, so bytes beyond the frame stay
    // 0.
    Bytes f(HID_REPLY_FRAME_MAX, 0);
    f[0] = id;
    f[1] = pad;
    f[2] = type;
    // Writes position-numbered bytes only up to the id's frame length and never past the buffer.
    // For id 0 the length is 0, so nothing is written.
    for (uint32_t i = 3; i < HidFrameLength(id) && i < f.size(); ++i) {
        f[i] = static_cast<uint8_t>(i);
    }
    return f;
}

// In each case, d is the bytes left after the three-byte header and the pad: frame(id) - 3 - pad.
// A type-4 reply reports d - 2 data bytes, the last two being the status word: id 35 with pad 63
// gives 336 - 3 - 63 - 2 = 268. Type 8 reports all of d: 656 - 3 - 127 = 526.
TEST(SlotCodecFrame, ParseChecksEveryDeviceField) {
    struct Case {
        uint8_t id, pad, type;
        uint32_t expect;
        uint32_t data_len;
    };
    const Case cases[] = {
        {0, 0, 4, SLOT_E_MALFORMED, 0},      // id 0
        {47, 0, 4, SLOT_E_MALFORMED, 0},     // frame beyond the 2064 read
        {46, 0, 0x24, 0, 2061},              // the largest readable
        {1, 8, 4, SLOT_E_MALFORMED, 0},      // pad above 7 for small ids
        {1, 3, 4, 0, 0},                     // d = 2: SW only
        {1, 4, 4, SLOT_E_MALFORMED, 0},      // d = 1
        {35, 63, 4, 0, 336 - 3 - 63 - 2},
        {35, 64, 4, SLOT_E_MALFORMED, 0},
        {39, 127, 8, 0, 656 - 3 - 127},
        {39, 128, 8, SLOT_E_MALFORMED, 0},
        {1, 5, 8, 0, 0 + 0},                 // d = 0 for reset: see below
        {2, 3, 0x24, 0, 10},                 // d = 10 < 13
        {3, 0, 0x20, SLOT_E_MALFORMED, 0},   // d = 21 < 131
        {17, 2, 0x20, 0, 131 - 2},           // d = 131
        {17, 3, 0x20, SLOT_E_MALFORMED, 0},
        {2, 0, 0x07, SLOT_E_MALFORMED, 0},   // unknown type
    };
    for (const Case& c : cases) {
        Bytes f = Reply(c.id, c.pad, c.type);
        HidReply r;
        uint32_t rc = ParseFeatureResponse(f.data(), static_cast<uint32_t>(f.size()), &r);
        uint32_t d = HidFrameLength(c.id) - 3 - c.pad;
        // Overrides the table where a type needs a minimum body: type 8 with no byte and type 0x24
        // under 13 bytes are malformed. So the row id 1, pad 5, type 8 (d = 8 - 3 - 5 = 0) and the
        // row id 2, pad 3, type 0x24 (d = 16 - 3 - 3 = 10) expect SLOT_E_MALFORMED here.
        if ((c.type == 8 && d < 1) || (c.type == 0x24 && d < 13)) {
            EXPECT_EQ(rc, SLOT_E_MALFORMED) << int(c.id) << "/" << int(c.pad);
            continue;
        }
        ASSERT_EQ(rc, c.expect) << int(c.id) << "/" << int(c.pad) << "/" << int(c.type);
        if (rc == 0) {
            EXPECT_EQ(r.data_len, c.data_len);
        }
    }
    // A short read never lets the report id reach past it.
    Bytes f = Reply(34, 0, 4);
    HidReply r;
    // Id 34 announces a 272-byte frame, but only 100 bytes were read, so the parser must refuse
    // rather than read past the given length.
    EXPECT_EQ(ParseFeatureResponse(f.data(), 100, &r), SLOT_E_MALFORMED);
    // Two bytes do not even hold the three-byte header.
    EXPECT_EQ(ParseFeatureResponse(f.data(), 2, &r), SLOT_E_MALFORMED);
}

// Id 1 with pad 1 leaves d = 8 - 3 - 1 = 4: two data bytes, 11 22, then the status word 63 C2,
// read high byte first.
TEST(SlotCodecFrame, StatusWordOfPlainReply) {
    Bytes f(HID_REPLY_FRAME_MAX, 0);
    f[0] = 1;
    f[1] = 1;
    f[2] = 4;
    f[3] = 0x11;
    f[4] = 0x22;
    f[5] = 0x63;
    f[6] = 0xC2;
    HidReply r;
    ASSERT_EQ(ParseFeatureResponse(f.data(), static_cast<uint32_t>(f.size()), &r), 0u);
    EXPECT_EQ(r.data_len, 2u);
    EXPECT_EQ(r.sw, 0x63C2);
    // A status word other than 9000 maps to 0x80610000 plus the word; 9000 maps to success.
    EXPECT_EQ(CardStatusFromSw(r.sw), 0x806163C2u);
    EXPECT_EQ(CardStatusFromSw(0x9000), 0u);
}

// A fixed session: the wrapping tests look for the tag's first byte, 0x11, and decipher with the
// key bytes A0 to AF.
HidSession TestSession() {
    HidSession s;
    s.tag = 0x11223344;
    for (int i = 0; i < 16; ++i) {
        s.key[i] = static_cast<uint8_t>(0xA0 + i);
    }
    return s;
}

// A wrapped command is 80 33 53 4D, then an Lc of one byte (header 5) or 00 plus two bytes (header
// 7), then eight bytes with the pad count at offset 3 and the tag from offset 4, then the SM4 body
// of len + pad bytes. For example, 17 + 15 = 32.
TEST(SlotCodecSm, Sm2WrapPadsOnlyUnalignedCommands) {
    HidSession s = TestSession();
    struct Case {
        uint32_t len;
        uint8_t pad;
        uint32_t total;
    };
    // 16 bytes: no pad; 17: 15 pad bytes; 240 -> Lc 248 one byte; 241 ->
    // padded 256, Lc 264 in the three-byte form.
    const Case cases[] = {{16, 0, 5 + 8 + 16}, {17, 15, 5 + 8 + 32}, {240, 0, 5 + 248}, {241, 15, 7 + 264}};
    for (const Case& c : cases) {
        Bytes cmd(c.len, 0x5C);
        Bytes out(600);
        uint32_t n = 0;
        uint8_t type = 0;
        ASSERT_EQ(ApduSmEncSm2(&s, cmd.data(), c.len, out.data(), 600, &n, &type), 0u);
        EXPECT_EQ(n, c.total);
        EXPECT_EQ(type, 4);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0x80, 0x33, 0x53, 0x4D}));
        // Recovers the header size from the expected total: total - 8 - (len + pad) is either 5 or
        // 7.
        uint32_t head = c.total - 8 - (c.len + c.pad) == 5 ? 5 : 7;
        // Checks the leading zero of the three-byte Lc form; the one-byte form has nothing extra
        // to check, so it compares 1 with 1.
        EXPECT_EQ(head == 7 ? out[4] : 1, head == 7 ? 0 : 1);
        EXPECT_EQ(out[head + 3], c.pad);
        EXPECT_EQ(out[head + 4], 0x11);
        // Decipher the body: command then 80 00..
        Bytes plain(c.len + c.pad);
        uint32_t pl = 0;
        // With no IV and mode 0, Sm4Cipher runs ECB. The last argument 1 deciphers, and a result
        // of 1 is success.
        ASSERT_EQ(Sm4Cipher(s.key, nullptr, out.data() + head + 8, c.len + c.pad, plain.data(), &pl, 0, 1), 1u);
        EXPECT_EQ(Bytes(plain.begin(), plain.begin() + c.len), cmd);
        if (c.pad > 0) {
            EXPECT_EQ(plain[c.len], 0x80);
        }
    }
}

// An SM2-channel reply body: SM4(p || data || SW || pad).
Bytes Sm2ReplyBody(const HidSession& s, const Bytes& text) {
    // The same ECB call with the last argument 0 enciphers. The text must already be whole 16-byte
    // blocks.
    Bytes out(text.size());
    uint32_t n = 0;
    EXPECT_EQ(Sm4Cipher(s.key, nullptr, text.data(), static_cast<uint32_t>(text.size()), out.data(), &n, 0, 0), 1u);
    return out;
}

// good is one block: p = 10, three data bytes, status 90 00, then 80 and nine zeros, 1 + 3 + 2 +
// 10 = 16.
TEST(SlotCodecSm, Sm2UnwrapRefusesBadReplies) {
    HidSession s = TestSession();
    Bytes good(16, 0);
    good[0] = 10;  // p: data 3 bytes, SW, 10 pad bytes
    good[1] = 1;
    good[2] = 2;
    good[3] = 3;
    good[4] = 0x90;
    good[5] = 0x00;
    good[6] = 0x80;
    uint8_t out[32];
    uint32_t n = sizeof out;
    Bytes body = Sm2ReplyBody(s, good);
    ASSERT_EQ(ApduSmDecSm2(&s, body.data(), 16, out, &n), 0u);
    EXPECT_EQ(n, 3u);
    n = 2;
    // With room for only 2 bytes the call refuses, and it reports the 3 bytes it needs.
    EXPECT_EQ(ApduSmDecSm2(&s, body.data(), 16, out, &n), SLOT_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 3u);

    n = sizeof out;
    // An empty body is malformed. Fifteen bytes fail with their own code, as not a whole SM4
    // block.
    EXPECT_EQ(ApduSmDecSm2(&s, body.data(), 0, out, &n), SLOT_E_MALFORMED);
    EXPECT_EQ(ApduSmDecSm2(&s, body.data(), 15, out, &n), SLOT_E_BAD_SM4_REPLY);
    Bytes bad = good;
    bad[0] = 16;  // pad count beyond 15
    Bytes b1 = Sm2ReplyBody(s, bad);
    EXPECT_EQ(ApduSmDecSm2(&s, b1.data(), 16, out, &n), SLOT_E_MALFORMED);
    bad = good;
    bad[0] = 14;  // p + 3 > 16
    b1 = Sm2ReplyBody(s, bad);
    EXPECT_EQ(ApduSmDecSm2(&s, b1.data(), 16, out, &n), SLOT_E_MALFORMED);
    bad = good;
    bad[6] = 0x81;  // pad bytes must read 80 00..
    b1 = Sm2ReplyBody(s, bad);
    EXPECT_EQ(ApduSmDecSm2(&s, b1.data(), 16, out, &n), SLOT_E_MALFORMED);
    bad = good;
    bad[4] = 0x6A;
    bad[5] = 0x82;
    b1 = Sm2ReplyBody(s, bad);
    // A well-formed reply carrying status 6A82 returns that status as 0x80616A82 rather than
    // success.
    EXPECT_EQ(ApduSmDecSm2(&s, b1.data(), 16, out, &n), 0x80616A82u);
}

// Twelve command bytes are 3DES-enciphered as one 16-byte block behind a five-byte header. Its
// first byte, 4, equals 16 - 12.
TEST(SlotCodecSm, RsaRoundTripAndRefusals) {
    HidSession s = TestSession();
    Bytes cmd = {0x80, 0x33, 0x00, 0x00, 0x07, 0xB9, 0x05, 0x01, 0, 0, 0, 0};
    Bytes out(64);
    uint32_t n = 0;
    uint8_t type = 0;
    ASSERT_EQ(ApduSmEncRsa(&s, cmd.data(), 12, out.data(), 64, &n, &type), 0u);
    EXPECT_EQ(type, 0x24);
    EXPECT_EQ(n, 5u + 16u);
    EXPECT_EQ(out[0], 4);
    // Build a reply the card's way: p || tag || 3DES(data || SW || pad).
    Bytes text = {0xB9, 0x05, 0x01, 0x00, 0x00, 0x06, 0x01, 0x90, 0x00, 0x80, 0, 0, 0, 0, 0, 0};
    // The text holds 7 data bytes, SW 90 00, then 80 and six zeros: 7 + 2 + 7 = 16. It goes behind
    // p = 7 and the tag 11 22 33 44, which stay in the clear.
    Bytes reply = {7, 0x11, 0x22, 0x33, 0x44};
    reply.resize(5 + 16);
    uint32_t cl = 0;
    // Two-key 3DES in ECB under the session key, enciphering.
    ASSERT_EQ(DesCipher(s.key, kKindDes3Two, nullptr, text.data(), 16, reply.data() + 5, &cl, 0, 0), 1u);
    uint8_t data[16];
    uint32_t dl = sizeof data;
    ASSERT_EQ(ApduSmDecRsa(&s, reply.data(), 21, data, &dl), 0u);
    EXPECT_EQ(dl, 7u);
    EXPECT_EQ(data[6], 0x01);

    Bytes wrong_tag = reply;
    // A tag other than the session's is refused.
    wrong_tag[4] ^= 1;
    dl = sizeof data;
    EXPECT_EQ(ApduSmDecRsa(&s, wrong_tag.data(), 21, data, &dl), SLOT_E_MALFORMED);
    // 21 - 5 = 16 is a whole 3DES block; 20 and 12 leave 15 and 7.
    EXPECT_EQ(ApduSmDecRsa(&s, reply.data(), 20, data, &dl), SLOT_E_MALFORMED);  // not whole blocks
    EXPECT_EQ(ApduSmDecRsa(&s, reply.data(), 12, data, &dl), SLOT_E_MALFORMED);
    Bytes big_pad = reply;
    // p = 8 would need 7 + 2 + 8 = 17 bytes in a 16-byte block.
    big_pad[0] = 8;
    EXPECT_EQ(ApduSmDecRsa(&s, big_pad.data(), 21, data, &dl), SLOT_E_MALFORMED);
}

// The last BytesToHex argument picks lower case. HexToBytes takes either case and returns the byte
// count, or 0xFFFFFFFF on a bad digit or an odd digit count. Its last argument bounds the
// characters read; 0 reads to the NUL.
TEST(SlotCodecHex, BothDirections) {
    const uint8_t b[] = {0x00, 0x9A, 0xFF, 0x10};
    // Eight digits and the NUL.
    char text[9];
    ASSERT_EQ(BytesToHex(text, b, 4, 0), 0u);
    EXPECT_STREQ(text, "009AFF10");
    ASSERT_EQ(BytesToHex(text, b, 4, 1), 0u);
    EXPECT_STREQ(text, "009aff10");
    uint8_t back[4];
    EXPECT_EQ(HexToBytes(back, "009aFF10", 0), 4u);
    EXPECT_EQ(memcmp(back, b, 4), 0);
    EXPECT_EQ(HexToBytes(back, "0g", 0), 0xFFFFFFFFu);
    EXPECT_EQ(HexToBytes(back, "abc", 0), 0xFFFFFFFFu);
    EXPECT_EQ(HexToBytes(back, "ab", 4), 0xFFFFFFFFu);  // NUL inside n stops the read
    // A null argument is told apart from every byte count.
    EXPECT_EQ(HexToBytes(nullptr, "00112233", 0), HEX_E_NULL_ARGUMENT);
    EXPECT_EQ(HexToBytes(back, nullptr, 0), HEX_E_NULL_ARGUMENT);
    EXPECT_NE(HexToBytes(back, "00112233", 0), HexToBytes(nullptr, "00112233", 0));
}

// CosChunkSize is called on what remains until nothing does. A remainder of 255 or less goes
// whole; a larger one takes a power of two no bigger than the limit; a limit of 0 caps chunks at
// 255. Example, 5000 under 2048: 2048 and 2048 leave 904, 512 leaves 392, 256 leaves 136, which
// goes whole.
TEST(SlotCodecCommands, ChunkSizes) {
    auto chunks = [](uint32_t total, uint32_t limit) {
        std::vector<uint32_t> out;
        while (total > 0) {
            uint32_t c = CosChunkSize(total, limit);
            out.push_back(c);
            total -= c;
        }
        return out;
    };
    EXPECT_EQ(chunks(5000, 2048), (std::vector<uint32_t>{2048, 2048, 512, 256, 136}));
    // 4096 cannot come back in one reply frame: clamped host-side.
    EXPECT_EQ(chunks(5000, 4096), (std::vector<uint32_t>{2048, 2048, 512, 256, 136}));
    EXPECT_EQ(chunks(600, 0), (std::vector<uint32_t>{255, 255, 90}));
    EXPECT_EQ(chunks(300, 1000), (std::vector<uint32_t>{256, 44}));
}

// Algorithm ids outside the table map to 0xFF.
TEST(SlotCodecCommands, HashIdsAndDataObjects) {
    const struct {
        uint32_t alg;
        uint8_t id;
    } ids[] = {{0x8003, 4}, {0x8004, 0}, {0x8008, 5}, {0x800C, 1}, {0x800D, 2}, {0x800E, 3}, {0x800F, 6},
               {0x8001, 0xFF}, {0x6610, 0xFF}};
    for (const auto& c : ids) {
        EXPECT_EQ(CardHashIdFromAlgId(c.alg), c.id) << std::hex << c.alg;
    }
    uint8_t cmd[32];
    // The object command is 80 33 00 00, Lc = size + 2, the tag, the size, and that many zero
    // bytes: 5 + 2 + 8 = 15.
    ASSERT_EQ(CosBuildDataObject(0xB3, 8, cmd), 15u);
    EXPECT_EQ(Bytes(cmd, cmd + 15), (Bytes{0x80, 0x33, 0, 0, 0x0A, 0xB3, 0x08, 0, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_EQ(CosBuildDataObject(0xD1, 10, cmd), 17u);
    // 10 + 2 = 0x0C.
    EXPECT_EQ(cmd[4], 0x0C);
}

TEST(SlotCodecCommands, OnlyListedDataObjectsAreTraced) {
    // The trace rule is an allow-list: a data object the list does not
    // name (a new one, or custom data) is traced by its header only.
    struct Case {
        uint8_t tag;
        int secure;
        int traced;
    };
    // Only the eight tags marked 1 are traced with their data, and only when not secure. A secure
    // command is never traced whole, even for a listed tag.
    const Case cases[] = {
        {0xB3, 0, 1}, {0xB6, 0, 1}, {0xB9, 0, 1}, {0xBB, 0, 1}, {0xBD, 0, 1}, {0xD1, 0, 1},
        {0xD4, 0, 1}, {0xD5, 0, 1}, {0xD2, 0, 0}, {0xB0, 0, 0}, {0xC7, 0, 0}, {0xFF, 0, 0},
        {0xB3, 1, 0},
    };
    for (const Case& c : cases) {
        uint8_t cmd[16];
        uint32_t len = CosBuildDataObject(c.tag, 4, cmd);
        EXPECT_EQ(HidCommandIsTraceable(cmd, len, c.secure), c.traced) << std::hex << int(c.tag);
    }
    // Five header bytes with Lc 0 hold no tag to look up, so nothing is traced.
    const uint8_t shortCmd[] = {0x80, 0x33, 0x00, 0x00, 0x00};
    EXPECT_EQ(HidCommandIsTraceable(shortCmd, sizeof shortCmd, 0), 0);
}

// The checks: no zero byte in 64 KiB, two draws differ, a null buffer with a non-zero length
// returns 4, and a null, zero-length request succeeds.
TEST(SlotCodecCommands, HostRandomBytesHaveNoZeroByte) {
    // 64 KiB from a generator that allowed zeros would hold about 256 of them.
    std::vector<uint8_t> a(65536), b(65536);
    ASSERT_EQ(HostRandomBytes(a.data(), static_cast<uint32_t>(a.size())), 0u);
    ASSERT_EQ(HostRandomBytes(b.data(), static_cast<uint32_t>(b.size())), 0u);
    EXPECT_EQ(std::count(a.begin(), a.end(), 0), 0);
    // Two equal 64 KiB draws would mean the generator repeats itself.
    EXPECT_NE(a, b);
    EXPECT_EQ(HostRandomBytes(nullptr, 1), 4u);
    EXPECT_EQ(HostRandomBytes(nullptr, 0), 0u);
}

}  // namespace

namespace {

// Each name is a fixed prefix plus the serial. The second argument of the section and mutex names
// picks the namespace form (1) or the global form (0).
TEST(SlotNames, TheObjectsOfTheLibrary) {
    EXPECT_STREQ(II_DEV_SHARE_MUTEX_FULL_NAME, "Global\\HlavoringQEVDevShareMutex");
    char out[128];
    ASSERT_EQ(SlotBoundaryName("VT00000001", out, sizeof out), 0u);
    EXPECT_STREQ(out, "Halvoring_Pelltor_QEVII_Boundary_VT00000001");
    ASSERT_EQ(SlotNamespaceName("VT00000001", out, sizeof out), 0u);
    EXPECT_STREQ(out, "Halvoring_Pelltor_QEVII_Namespace_VT00000001");
    ASSERT_EQ(SlotSectionName("VT00000001", 1, out, sizeof out), 0u);
    EXPECT_STREQ(out, "Halvoring_Pelltor_QEVII_Namespace_VT00000001\\HalvoTrivos_QEVII");
    ASSERT_EQ(SlotSectionName("VT00000001", 0, out, sizeof out), 0u);
    EXPECT_STREQ(out, "Global\\HalvoTrivos_QEVIIVT00000001");
    ASSERT_EQ(SlotSectionMutexName("VT00000001", 1, out, sizeof out), 0u);
    EXPECT_STREQ(out, "Halvoring_Pelltor_QEVII_Namespace_VT00000001\\HalvoTrivos_QEVII_MUTEX");
    ASSERT_EQ(SlotSectionMutexName("VT00000001", 0, out, sizeof out), 0u);
    EXPECT_STREQ(out, "Global\\HalvoTrivos_QEVII_MUTEXVT00000001");
    // Ten characters of the serial at most; no name is cut short.
    ASSERT_EQ(SlotSectionName("VT00000001XYZ", 0, out, sizeof out), 0u);
    EXPECT_STREQ(out, "Global\\HalvoTrivos_QEVIIVT00000001");
    // The global section name here is 34 characters, so 34 bytes leave no room for the NUL, while
    // 35 fit.
    EXPECT_EQ(SlotSectionName("VT00000001", 0, out, 34), SLOT_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(SlotSectionName("VT00000001", 0, out, 35), 0u);
    EXPECT_EQ(SlotBoundaryName(nullptr, out, sizeof out), SLOT_E_BAD_ARGUMENT);
    EXPECT_EQ(SlotNamespaceName("VT00000001", nullptr, 0), SLOT_E_BAD_ARGUMENT);
}

}  // namespace

namespace {

// Pairs are hex vendor:product, at most four digits each, separated by semicolons, commas or white
// space. An empty list is valid. One bad pair fails the whole list and sets the count to 0.
// Sixteen pairs pass; seventeen fail.
TEST(SlotDeviceIds, ListsOfPairs) {
    const struct {
        const char* text;
        uint32_t rc, count;
        uint16_t v0, p0;
    } cases[] = {
        {"a5a5:5a01;a5a5:5a02", 0, 2, 0xA5A5, 0x5A01},
        {"  046D:c52b ,\t1:2\n", 0, 2, 0x046D, 0xC52B},
        {"", 0, 0, 0, 0},
        {" ; ", 0, 0, 0, 0},
        {"a5a5", SLOT_E_MALFORMED, 0, 0, 0},
        {"a5a5:", SLOT_E_MALFORMED, 0, 0, 0},
        {":5a01", SLOT_E_MALFORMED, 0, 0, 0},
        {"a5a51:5a01", SLOT_E_MALFORMED, 0, 0, 0},
        {"a5a5:5a01x", SLOT_E_MALFORMED, 0, 0, 0},
        {"a5a5-5a01", SLOT_E_MALFORMED, 0, 0, 0},
        {"1:1 2:2 3:3 4:4 5:5 6:6 7:7 8:8 9:9 a:a b:b c:c d:d e:e f:f 10:10", 0, 16, 1, 1},
        {"1:1 2:2 3:3 4:4 5:5 6:6 7:7 8:8 9:9 a:a b:b c:c d:d e:e f:f 10:10 11:11", SLOT_E_MALFORMED, 0, 0, 0},
    };
    for (const auto& c : cases) {
        HidIdPair pairs[HID_ID_PAIRS_MAX];
        // Starting at 99 shows the parser writes the count on failure as well.
        uint32_t n = 99;
        EXPECT_EQ(HidParseIdList(c.text, pairs, &n), c.rc) << c.text;
        EXPECT_EQ(n, c.count) << c.text;
        if (c.count > 0) {
            EXPECT_EQ(pairs[0].vendor, c.v0) << c.text;
            EXPECT_EQ(pairs[0].product, c.p0) << c.text;
        }
    }
    uint32_t n = 0;
    EXPECT_EQ(HidParseIdList(nullptr, nullptr, &n), SLOT_E_BAD_ARGUMENT);
    // The accepted pairs drive both checks; the built-in ones come back.
    const HidIdPair other[] = {{0x1234, 0xABCD}};
    // A set list replaces the built-in pairs rather than adding to them.
    ASSERT_EQ(HidSetSupportedIds(other, 1), 0u);
    EXPECT_EQ(IsSupportedHidAttributes(0x1234, 0xABCD), 1);
    EXPECT_EQ(IsSupportedHidAttributes(II_HID_VENDOR_ID, II_HID_PRODUCT_ID_1), 0);
    // A device path is matched by its vid_ and pid_ fields against the same list.
    EXPECT_EQ(IsSupportHidKey("\\\\?\\hid#vid_1234&pid_abcd#7&1&0&0000"), 1);
    EXPECT_EQ(HidSetSupportedIds(other, HID_ID_PAIRS_MAX + 1), SLOT_E_BAD_ARGUMENT);
    // Loading again restores the two built-in pairs.
    EXPECT_EQ(HidLoadSupportedIds(), 2u);
    EXPECT_EQ(IsSupportedHidAttributes(II_HID_VENDOR_ID, II_HID_PRODUCT_ID_1), 1);
    EXPECT_EQ(IsSupportedHidAttributes(II_HID_VENDOR_ID, II_HID_PRODUCT_ID_2), 1);
}

}  // namespace
