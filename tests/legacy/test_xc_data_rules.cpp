// The XC token API's session-key and user-file rules without a token: the
// directory-entry codec and its marker rules, the two handle codecs, the
// session-key handle allocator's wrap and skip, the argument checks and
// the size rules of user-file reads and writes, as tables.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <set>
#include <vector>

#include "legacy/xc/xc_api.h"
#include "legacy/xc/xc_session_key_table.h"
#include "legacy/xc/xc_user_file_dir.h"
#include "legacy/p11/pkcs11.h"
#include "legacy/services/token_api.h"

namespace {

// A handle codec's table: a handle decodes to its two parts and is made
// again from them, or is refused with nothing written.
struct HandleCase {
    uint32_t handle, rc, high, low;
};
void CheckHandleCodec(const std::vector<HandleCase>& cases, uint32_t (*decode)(uint32_t, uint32_t*, uint32_t*),
                      uint32_t (*make)(uint32_t, uint32_t)) {
    for (const HandleCase& c : cases) {
        uint32_t high = 0xEEEE, low = 0xEEEE;
        EXPECT_EQ(c.rc, decode(c.handle, &high, &low)) << std::hex << c.handle;
        if (c.rc == kXcOk) {
            EXPECT_EQ(c.high, high) << std::hex << c.handle;
            EXPECT_EQ(c.low, low) << std::hex << c.handle;
            EXPECT_EQ(c.handle, make(high, low));
        } else {
            EXPECT_EQ(0xEEEEu, high) << std::hex << c.handle;
            EXPECT_EQ(0xEEEEu, low) << std::hex << c.handle;
        }
    }
}

// Encodes over bytes pre-filled with 0xAA, so any byte the encoder skips would still read 0xAA and
// fail the compare. In the expected layout, id 0x4E83 is stored low byte first as 83 4E at offset
// 0, size 0x7FFF as FF 7F at offset 2, and flags 0xC2 at offset 8. Every other byte must come out
// zero.
TEST(XcUserFileDir, EntryCodecLayout) {
    XcUserFileEntry e{0x4E83, 0x7FFF, 0xC2};
    uint8_t bytes[kXcUserEntrySize];
    memset(bytes, 0xAA, sizeof(bytes));
    EncodeUserFileEntry(e, bytes);
    const uint8_t want[kXcUserEntrySize] = {0x83, 0x4E, 0xFF, 0x7F, 0, 0, 0, 0, 0xC2, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(want, bytes, sizeof(want)));
    // Reserved bytes are ignored when read.
    bytes[4] = 0x55;
    bytes[15] = 0x66;
    XcUserFileEntry back{};
    // Bytes 4 and 15 were changed after encoding, yet id, size and flags decode unchanged, so the
    // decoder never reads those positions.
    DecodeUserFileEntry(bytes, &back);
    EXPECT_EQ(e.id, back.id);
    EXPECT_EQ(e.size, back.size);
    EXPECT_EQ(e.flags, back.flags);
}

// In this table an id of 0 is free, and 0x4E80 + n is the file of number n, for example n = 32
// gives 0x4EA0. 0xCEA1 and 0xDEA1 give creating and deleting for n = 5, while 0xCEA2 is foreign,
// so the markers match whole ids and not a prefix. 0x4EA1 equals 0x4E80 + 33 and is still foreign,
// because 33 is outside the range.
TEST(XcUserFileDir, EntryKinds) {
    struct Case {
        uint16_t id;
        uint32_t n;
        XcUserEntryKind kind;
    } cases[] = {
        {0, 1, kXcUserEntryFree},
        {0x4E81, 1, kXcUserEntryFile},
        {0x4EA0, 32, kXcUserEntryFile},
        {0x4E82, 1, kXcUserEntryForeign},   // another number's id
        {0x4E80, 1, kXcUserEntryForeign},   // the directory's own id
        {0x4EA1, 32, kXcUserEntryForeign},
        {0xCEA1, 5, kXcUserEntryCreating},
        {0xDEA1, 5, kXcUserEntryDeleting},
        {0xCEA2, 5, kXcUserEntryForeign},
        {0xFFFF, 7, kXcUserEntryForeign},
        {0x4E81, 0, kXcUserEntryForeign},   // numbers outside 1 to 32 never own an id
        {0x4EA1, 33, kXcUserEntryForeign},
    };
    for (const Case& c : cases) {
        // Size and flags are held at 10 and 0 in every case, so only the id and the number vary.
        XcUserFileEntry e{c.id, 10, 0};
        EXPECT_EQ(c.kind, ClassifyUserFileEntry(e, c.n)) << std::hex << c.id << " n " << std::dec << c.n;
    }
}

// Both ends are pinned: number 1 sits at offset 0, and number 32 ends exactly at the directory's
// end. Each id is 0x4E80 plus the number.
TEST(XcUserFileDir, EveryEntryWithinTheDirectory) {
    for (uint32_t n = 1; n <= kXcUserFileCount; ++n) {
        EXPECT_LE(XcUserEntryOffset(n) + kXcUserEntrySize, kXcUserDirSize);
        EXPECT_EQ(0x4E80u + n, XcUserFileId(n));
    }
    EXPECT_EQ(0u, XcUserEntryOffset(1));
    EXPECT_EQ(kXcUserDirSize - kXcUserEntrySize, XcUserEntryOffset(32));
}

// Flag bits map to access bytes: 0x40 sets user read, 0x80 user write, 0x10 SO read and 0x20 SO
// write, while 0x02 sets user on both sides. Take 0x52 = 0x40|0x10|0x02: read carries both user
// and SO, giving Either, and write carries only 0x02, giving User. Login is needed only where user
// access is set, so SO-only read, as in 0x10 or 0xB0, needs none. 0x0C alone leaves both sides
// Always.
TEST(XcUserFileDir, FlagsAndAccessBytes) {
    struct Case {
        uint32_t flags;
        uint8_t read, write;
        bool readLogin, writeLogin;
    } cases[] = {
        {0x00, kTokenAccessAlways, kTokenAccessAlways, false, false},
        {0x02, kTokenAccessUser, kTokenAccessUser, true, true},
        {0x40, kTokenAccessUser, kTokenAccessAlways, true, false},
        {0x80, kTokenAccessAlways, kTokenAccessUser, false, true},
        {0x10, kTokenAccessSo, kTokenAccessAlways, false, false},
        {0x20, kTokenAccessAlways, kTokenAccessSo, false, false},
        {0x52, kTokenAccessEither, kTokenAccessUser, true, true},
        {0xB0, kTokenAccessSo, kTokenAccessEither, false, true},
        {0x0C, kTokenAccessAlways, kTokenAccessAlways, false, false},
    };
    for (const Case& c : cases) {
        // Preset to 0xFF so each case proves both outputs were written.
        uint8_t r = 0xFF, w = 0xFF;
        XcUserFileAccessBytes(c.flags, &r, &w);
        EXPECT_EQ(c.read, r) << std::hex << c.flags;
        EXPECT_EQ(c.write, w) << std::hex << c.flags;
        EXPECT_EQ(c.readLogin, XcUserFileReadNeedsLogin(c.flags)) << std::hex << c.flags;
        EXPECT_EQ(c.writeLogin, XcUserFileWriteNeedsLogin(c.flags)) << std::hex << c.flags;
    }
    // Stored flags drop the bits 0x0C that CheckCreateUserFileArgs takes as options: 0xFE becomes
    // 0xF2, and 0x0C alone stores as 0.
    EXPECT_EQ(0xF2u, XcStoredUserFileFlags(0xFE));
    EXPECT_EQ(0u, XcStoredUserFileFlags(0x0C));
}

// In the accepted cases the handle is key << 24 | number, with key 1 to 8 and number 1 to 32. For
// example, 0x03000011 gives key 3 and number 0x11 = 17. Any set bit between the key byte and the
// number, as in 0x01010005, is refused.
TEST(XcUserFileDir, HandleCodec) {
    // Key handle and file number.
    CheckHandleCodec({
        {0x01000001, kXcOk, 1, 1},
        {0x08000020, kXcOk, 8, 32},
        {0x03000011, kXcOk, 3, 17},
        {0, kXcBadHandle, 0, 0},
        {0x01000000, kXcBadHandle, 0, 0},   // number 0
        {0x01000021, kXcBadHandle, 0, 0},   // number 33
        {0x00000005, kXcBadHandle, 0, 0},   // key 0
        {0x09000005, kXcBadHandle, 0, 0},   // key 9
        {0xFF000005, kXcBadHandle, 0, 0},
        {0x01010005, kXcBadHandle, 0, 0},   // bits between key and number
        {0x0100FFFF, kXcBadHandle, 0, 0},
    }, DecodeUserFileHandle, MakeUserFileHandle);
}

// The number must be 1 to 32. With 0x04 and without 0x08, size must be 1 to 0x7FFF. When 0x08 is
// set the size goes unchecked, so 0 and 0xFFFFFFFF pass. Flags lacking both 0x04 and 0x08,
// including 0x02, are an unsupported option.
TEST(XcUserFileDir, CreateArguments) {
    struct Case {
        uint32_t n, size, flags, rc;
    } cases[] = {
        {1, 1, 0x04, kXcOk},
        {32, 0x7FFF, 0x04, kXcOk},
        {3, 0, 0x08, kXcOk},           // opening needs no size
        {3, 0xFFFFFFFF, 0x0C, kXcOk},
        {0, 10, 0x04, kXcBadArgument},
        {33, 10, 0x04, kXcBadArgument},
        {3, 0, 0x04, kXcBadArgument},
        {3, 0x8000, 0x04, kXcBadArgument},
        {3, 10, 0x00, kXcUnsupportedOption},
        {3, 10, 0x02, kXcUnsupportedOption},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.rc, CheckCreateUserFileArgs(c.n, c.size, c.flags)) << c.n << " " << c.size << " " << c.flags;
    }
}

// The last argument must be 1, and 0 gives kXcBadArgument. Arguments that pass end in
// kXcNotSupported, never kXcOk. Number 0 still passes here while 33 does not. The size is judged
// before the options: 0x8000 with flags 0x00 is kXcBadArgument, not an unsupported option.
TEST(XcUserFileDir, LegacyCreateValidatesOnly) {
    struct Case {
        uint32_t n, size, flags, flag, rc;
    } cases[] = {
        {3, 10, 0x04, 1, kXcNotSupported},
        {3, 0, 0x08, 1, kXcNotSupported},
        {0, 10, 0x04, 1, kXcNotSupported},
        {3, 10, 0x00, 1, kXcUnsupportedOption},
        {3, 10, 0x04, 0, kXcBadArgument},
        {33, 10, 0x04, 1, kXcBadArgument},
        {3, 0, 0x04, 1, kXcBadArgument},
        {3, 0x8000, 0x00, 1, kXcBadArgument},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.rc, CheckLegacyCreateUserFile(c.n, c.size, c.flags, c.flag))
            << c.n << " " << c.size << " " << c.flags << " " << c.flag;
    }
}

// A write needs a length of at least 1 and offset + length within size, judged without 32-bit
// wrap. For example, 1 + 0xFFFFFFFF and 0x80000000 + 0x80000000 both sum to 0 in uint32_t, which a
// plain sum check would accept, and both are refused.
TEST(XcUserFileDir, WriteBoundsWithoutWrap) {
    struct Case {
        uint32_t size, offset, length, rc;
    } cases[] = {
        {16, 0, 16, kXcOk},
        {16, 15, 1, kXcOk},
        {16, 16, 1, kXcBadDataLength},
        {16, 0, 17, kXcBadDataLength},
        {16, 0, 0, kXcBadDataLength},
        {0x7FFF, 0x7FFE, 1, kXcOk},
        {0x7FFF, 0x7FFF, 1, kXcBadDataLength},
        {0x7FFF, 0x7FFE, 2, kXcBadDataLength},
        {0x7FFF, 1, 0xFFFFFFFF, kXcBadDataLength},   // offset + length wraps to 0
        {0x7FFF, 0xFFFFFFFF, 1, kXcBadDataLength},   // and here too
        {0x7FFF, 0x80000000, 0x80000000, kXcBadDataLength},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.rc, CheckUserFileWrite(c.size, c.offset, c.length)) << c.size << " " << c.offset << " " << c.length;
    }
}

// The offset must be below size, and the length is cut to size - offset: size 16, offset 4 and
// length 100 give 12. A refused read leaves the length as passed. A zero length at offset 0 is
// accepted and stays 0, unlike a write.
TEST(XcUserFileDir, ReadClamp) {
    struct Case {
        uint32_t size, offset, length, rc, out;
    } cases[] = {
        {16, 0, 16, kXcOk, 16},
        {16, 4, 100, kXcOk, 12},
        {16, 15, 0xFFFFFFFF, kXcOk, 1},
        {16, 16, 1, kXcBadDataLength, 1},
        {16, 0xFFFFFFFF, 2, kXcBadDataLength, 2},
        {0x7FFF, 0x7FFE, 0xFFFFFFFF, kXcOk, 1},
        {0x7FFF, 0x7FFF, 1, kXcBadDataLength, 1},
        {0x7FFF, 0, 0, kXcOk, 0},
    };
    for (const Case& c : cases) {
        // Copied because ClampUserFileRead rewrites the length in place.
        uint32_t length = c.length;
        EXPECT_EQ(c.rc, ClampUserFileRead(c.size, c.offset, &length)) << c.size << " " << c.offset << " " << c.length;
        EXPECT_EQ(c.out, length);
    }
}

// Algorithm ids 1 to 4 map to fixed key and block sizes and mechanisms. Ids 3 and 4 use values in
// the PKCS#11 vendor-defined range and carry feature bits 0x4000 and 0x2000; the DES entries carry
// none.
TEST(XcSessionKeyTable, Algorithms) {
    struct Case {
        uint32_t algorithm, keyLength, block, keyType, ecb, cbc, feature;
    } cases[] = {
        {1, 8, 8, CKK_DES, CKM_DES_ECB, CKM_DES_CBC, 0},
        {2, 16, 8, CKK_DES2, CKM_DES3_ECB, CKM_DES3_CBC, 0},
        {3, 16, 16, 0x80000001u, 0x80000001u, 0x80000002u, 0x4000},
        {4, 32, 16, 0x80000002u, 0x80000005u, 0x80000006u, 0x2000},
    };
    for (const Case& c : cases) {
        const XcSessionAlgorithm* a = FindSessionAlgorithm(c.algorithm);
        ASSERT_NE(nullptr, a) << c.algorithm;
        EXPECT_EQ(c.keyLength, a->keyLength);
        EXPECT_EQ(c.block, a->blockSize);
        EXPECT_EQ(c.keyType, a->keyType);
        EXPECT_EQ(c.ecb, a->ecbMechanism);
        EXPECT_EQ(c.cbc, a->cbcMechanism);
        EXPECT_EQ(c.feature, a->featureBit);
    }
    // Ids outside 1 to 4, checked at 0 and 5, find no entry.
    EXPECT_EQ(nullptr, FindSessionAlgorithm(0));
    EXPECT_EQ(nullptr, FindSessionAlgorithm(5));
}

// The algorithm is judged first: id 5 with no key, a non-zero option and no output still returns
// kXcBadAlgorithm. The key length must equal the algorithm's exactly: 8 for id 1, 16 for ids 2 and
// 3, 32 for id 4. So id 2 with 24 bytes fails too.
TEST(XcSessionKeyTable, CreateArguments) {
    struct Case {
        uint32_t algorithm;
        bool key;
        uint32_t length, flag;
        bool out;
        uint32_t rc;
    } cases[] = {
        {1, true, 8, 0, true, kXcOk},
        {2, true, 16, 0, true, kXcOk},
        {3, true, 16, 0, true, kXcOk},
        {4, true, 32, 0, true, kXcOk},
        {0, true, 8, 0, true, kXcBadAlgorithm},
        {5, false, 8, 1, false, kXcBadAlgorithm},   // the algorithm first
        {1, false, 8, 0, true, kXcBadArgument},
        {1, true, 8, 0, false, kXcBadArgument},
        {1, true, 8, 1, true, kXcUnsupportedOption},
        {1, true, 16, 0, true, kXcBadDataLength},
        {2, true, 8, 0, true, kXcBadDataLength},    // two-key 3DES with 8 bytes
        {2, true, 24, 0, true, kXcBadDataLength},
        {3, true, 32, 0, true, kXcBadDataLength},
        {4, true, 16, 0, true, kXcBadDataLength},
        {4, true, 65, 0, true, kXcBadDataLength},
        {4, true, 0, 0, true, kXcBadDataLength},
    };
    // Only the algorithm, length and option are printed on failure; the two pointer flags are left
    // out.
    for (const Case& c : cases) {
        EXPECT_EQ(c.rc, CheckCreateKeyArgs(c.algorithm, c.key, c.length, c.flag, c.out))
            << c.algorithm << " " << c.length << " " << c.flag;
    }
}

// In the accepted cases the handle is (position + 1) << 16 | counter: 0x0008FFFF gives position 7
// and counter 0xFFFF. A counter of 0, a position field of 0 or 9, and any bit above bit 23 are
// refused. The refusal code is kXcNotConnected, not kXcBadHandle.
TEST(XcSessionKeyTable, HandleCodec) {
    // Key position and counter value.
    CheckHandleCodec({
        {0x00010001, kXcOk, 0, 1},
        {0x0008FFFF, kXcOk, 7, 0xFFFF},
        {0x00030042, kXcOk, 2, 0x42},
        {0, kXcNotConnected, 0, 0},
        {0x00010000, kXcNotConnected, 0, 0},
        {0x00000005, kXcNotConnected, 0, 0},
        {0x00090005, kXcNotConnected, 0, 0},
        {0x01010005, kXcNotConnected, 0, 0},
    }, DecodeSessionKeyHandle, MakeSessionKeyHandle);
}

// The allocator's liveness callback: the context is the test's std::set, and a candidate counts as
// live when the set holds it.
bool InSet(uint32_t low, void* context) {
    return static_cast<std::set<uint32_t>*>(context)->count(low) != 0;
}

// With nothing live, each call returns the counter plus 1. After 0xFFFF calls the counter sits at
// 0xFFFF, and the next call gives 1. It never gives 0, which the handle codec refuses, or 0x10000,
// which would spill into the position bits.
TEST(XcSessionKeyTable, AllocatorWrapsWithinSixteenBits) {
    std::set<uint32_t> live;
    uint32_t counter = 0;
    // A long-lived host: every value is handed out once, then the counter
    // wraps to 1 and never reaches 0 or the position bits.
    for (uint32_t i = 1; i <= 0xFFFF; ++i) {
        ASSERT_EQ(i, NextSessionKeyLow(&counter, InSet, &live));
    }
    EXPECT_EQ(0xFFFFu, counter);
    EXPECT_EQ(1u, NextSessionKeyLow(&counter, InSet, &live));
    // A null callback and context are accepted and count nothing as live.
    EXPECT_EQ(2u, NextSessionKeyLow(&counter, nullptr, nullptr));
    // The largest position with low 1 still encodes inside the codec's bit layout.
    EXPECT_EQ(0x00080001u, MakeSessionKeyHandle(7, 1));
}

// Starting at counter + 1 and wrapping from 0xFFFF to 1, the allocator skips live values and
// stores its choice back in the counter. For example, from 0xFFFD with 0xFFFE, 0xFFFF and 1 live,
// it returns 2. Only the low 16 bits of the counter are used: 0x12345 is taken as 0x2345 and gives
// 0x2346.
TEST(XcSessionKeyTable, AllocatorSkipsLiveRecords) {
    struct Case {
        uint32_t counter;
        std::vector<uint32_t> live;
        uint32_t want;
    } cases[] = {
        {0, {}, 1},
        {0, {1, 2}, 3},
        {0xFFFE, {0xFFFF}, 1},
        {0xFFFF, {1, 2, 3}, 4},
        {0xFFFD, {0xFFFE, 0xFFFF, 1}, 2},
        {5, {6}, 7},
        {0x12345, {}, 0x2346},   // stray high bits of the counter are dropped
    };
    for (const Case& c : cases) {
        std::set<uint32_t> live(c.live.begin(), c.live.end());
        uint32_t counter = c.counter;
        EXPECT_EQ(c.want, NextSessionKeyLow(&counter, InSet, &live)) << std::hex << c.counter;
        // The counter always ends on the value returned.
        EXPECT_EQ(c.want, counter);
    }
    // Every value live: none to give, the counter stays.
    std::set<uint32_t> all;
    for (uint32_t i = 1; i <= 0xFFFF; ++i) {
        all.insert(i);
    }
    uint32_t counter = 77;
    // With all 0xFFFF values live, the allocator returns 0 and leaves the counter at 77.
    EXPECT_EQ(0u, NextSessionKeyLow(&counter, InSet, &all));
    EXPECT_EQ(77u, counter);
    // One left anywhere is found.
    all.erase(76);
    // From counter 77 the search runs 78 to 0xFFFF, wraps, and reaches 76, the one value freed
    // just before the counter.
    EXPECT_EQ(76u, NextSessionKeyLow(&counter, InSet, &all));
}

}  // namespace
