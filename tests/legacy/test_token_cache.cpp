// The per-token shared cache: the allocator and accessors over a byte array,
// and under Windows the named, secured block shared with a second process.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "legacy/pklib/token_cache.h"

#if defined(_WIN32)
#include <aclapi.h>
#include <windows.h>

#include "tests/dvtoken/dv_control.h"
#include "tests/oslayer/win_test_util.h"
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// Fills n bytes with seed + 13 * i cut to eight bits, so seed 1 gives 1, 14, 27 and so on; each
// call uses its own seed, which keeps the values apart.
Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(seed + i * 13);
    }
    return b;
}

// Counts the set bits in the 16 bytes of the block map, one bit per 512-byte block, so at most 128
// blocks.
int BlocksInUse(const Bytes& block) {
    int n = 0;
    for (int i = 0; i < 16; ++i) {
        n += __builtin_popcount(block[kCacheBlockMap + i]);
    }
    return n;
}

TEST(TokenCache, ValuesTakeWholeBlocksAndReadBack) {
    Bytes block(kCacheSize, 0);
    Bytes a = Pattern(1000, 1), b = Pattern(512, 2), c = Pattern(1, 3);
    // 1000 bytes take two 512-byte blocks, 512 bytes take exactly one, and a single byte still
    // takes a whole one, giving the counts 2, 3 and 4.
    ASSERT_EQ(0u, TokenCacheStore(block.data(), 0x5000, a.data(), 1000));
    EXPECT_EQ(2, BlocksInUse(block));
    ASSERT_EQ(0u, TokenCacheStore(block.data(), 0x5001, b.data(), 512));
    EXPECT_EQ(3, BlocksInUse(block));
    ASSERT_EQ(0u, TokenCacheStore(block.data(), 0x5002, c.data(), 1));
    EXPECT_EQ(0u, TokenCacheStore(block.data(), 0, c.data(), 1));       // id 0 stores nothing
    EXPECT_EQ(0u, TokenCacheStore(block.data(), 0x5003, c.data(), 0));  // nor length 0
    EXPECT_EQ(4, BlocksInUse(block));
    Bytes out(1000);
    uint32_t n = 1000;
    ASSERT_EQ(0u, TokenCacheRead(block.data(), 0x5000, out.data(), &n));
    EXPECT_EQ(a, out);
    n = 1000;
    ASSERT_EQ(0u, TokenCacheRead(block.data(), 0x5001, out.data(), &n));
    EXPECT_EQ(512u, n);
    EXPECT_EQ(b, Bytes(out.begin(), out.begin() + 512));
    n = 999;  // the caller's room is respected
    // A buffer that is too small fails with kCacheBadArgument and writes the value's full length,
    // 1000, back into n.
    EXPECT_EQ(kCacheBadArgument, TokenCacheRead(block.data(), 0x5000, out.data(), &n));
    EXPECT_EQ(1000u, n);
    // 0x5003 was stored with length 0 and id 0 was refused, so both reads find no value.
    EXPECT_EQ(kCacheNoValue, TokenCacheRead(block.data(), 0x5003, out.data(), &n));
    EXPECT_EQ(kCacheNoValue, TokenCacheRead(block.data(), 0, out.data(), &n));
    // Dropping frees the blocks for the next value, lowest first.
    ASSERT_EQ(0u, TokenCacheDrop(block.data(), 0x5000));
    // Only the two blocks of 0x5000 are freed; 0x5001 and 0x5002 keep one block each, and a second
    // drop of the same id finds nothing.
    EXPECT_EQ(2, BlocksInUse(block));
    EXPECT_EQ(kCacheNoValue, TokenCacheDrop(block.data(), 0x5000));
    ASSERT_EQ(0u, TokenCacheStore(block.data(), 0x5004, c.data(), 1));
    // The 1-byte value lands in block 0, the lowest bit of the first map byte, which the drop of
    // 0x5000 freed.
    EXPECT_EQ(0x01, block[kCacheBlockMap] & 0x01);
    // 70000 is more than the two length bytes of a record can count (65535 at most), and the store
    // is refused even with a null value pointer.
    EXPECT_EQ(kCacheBadArgument, TokenCacheStore(block.data(), 0x5005, nullptr, 70000));
}

TEST(TokenCache, FullCacheRefusesWithD2C) {
    Bytes block(kCacheSize, 0);
    Bytes v = Pattern(1, 9);
    // Each 1-byte value takes its own record, so after kCacheRecordCount ids the next store finds
    // no free record.
    for (uint16_t i = 0; i < kCacheRecordCount; ++i) {
        ASSERT_EQ(0u, TokenCacheStore(block.data(), static_cast<uint16_t>(0x5000 + i), v.data(), 1));
    }
    EXPECT_EQ(kCacheFull, TokenCacheStore(block.data(), 0x6000, v.data(), 1));  // records used up
    Bytes fresh(kCacheSize, 0);
    // 127 blocks of 512 bytes leave one of the 128 free: 513 bytes would need two and is refused,
    // 512 bytes fit the last block, and after that even one byte finds no block.
    Bytes big = Pattern(127 * 512, 4);
    ASSERT_EQ(0u, TokenCacheStore(fresh.data(), 0x5000, big.data(), static_cast<uint32_t>(big.size())));
    EXPECT_EQ(kCacheFull, TokenCacheStore(fresh.data(), 0x5001, big.data(), 513));  // blocks used up
    EXPECT_EQ(0u, TokenCacheStore(fresh.data(), 0x5001, big.data(), 512));
    EXPECT_EQ(kCacheFull, TokenCacheStore(fresh.data(), 0x5002, big.data(), 1));
}

TEST(TokenCache, InconsistentRecordsAreRefused) {
    Bytes block(kCacheSize, 0);
    Bytes v = Pattern(600, 5);
    ASSERT_EQ(0u, TokenCacheStore(block.data(), 0x5000, v.data(), 600));
    // The first record slot holds 0x5000 because it is the only value stored; bytes 2-3 are its
    // length, low byte first.
    uint8_t* record = block.data() + kCacheRecords;
    Bytes out(70000);
    // A length beyond the record's two blocks.
    record[2] = 0x01;
    record[3] = 0x04;  // 1025
    uint32_t n = static_cast<uint32_t>(out.size());
    // 1025 bytes would need three blocks, but the record has two (1024 bytes), so the read is
    // refused.
    EXPECT_EQ(kCacheBadArgument, TokenCacheRead(block.data(), 0x5000, out.data(), &n));
    // 0xFFFF, the largest length the two bytes hold, is refused the same way.
    record[2] = 0xFF;
    record[3] = 0xFF;
    n = static_cast<uint32_t>(out.size());
    EXPECT_EQ(kCacheBadArgument, TokenCacheRead(block.data(), 0x5000, out.data(), &n));
    // Blocks that the block map does not show in use.
    record[2] = 0x58;
    record[3] = 0x02;
    // Clearing bit 1 marks block 1, the second block of the 600-byte value, as free; 0x03 marks
    // both blocks in use again and the read succeeds.
    block[kCacheBlockMap] = 0x01;
    n = static_cast<uint32_t>(out.size());
    EXPECT_EQ(kCacheBadArgument, TokenCacheRead(block.data(), 0x5000, out.data(), &n));
    block[kCacheBlockMap] = 0x03;
    n = static_cast<uint32_t>(out.size());
    EXPECT_EQ(0u, TokenCacheRead(block.data(), 0x5000, out.data(), &n));
    EXPECT_EQ(600u, n);
}

TEST(TokenCache, EntriesAndWordsAreBounded) {
    Bytes block(kCacheSize, 0);
    uint8_t e[18];
    memset(e, 0xFF, sizeof(e));
    // An entry of all 0xFF bytes is stored without error yet reads back as free, as does entry 0,
    // which was never written.
    ASSERT_EQ(0u, TokenCachePutEntry(block.data(), 63, e));
    EXPECT_EQ(kCacheEntryFree, TokenCacheGetEntry(block.data(), 63, e));
    EXPECT_EQ(kCacheEntryFree, TokenCacheGetEntry(block.data(), 0, e));
    // With byte 1 set to 1, the same bytes read back unchanged.
    e[1] = 1;
    ASSERT_EQ(0u, TokenCachePutEntry(block.data(), 5, e));
    uint8_t back[18];
    ASSERT_EQ(0u, TokenCacheGetEntry(block.data(), 5, back));
    EXPECT_EQ(0, memcmp(e, back, 18));
    // Entries run from 0 to 63; index 64 is refused for both put and get.
    EXPECT_EQ(kCacheBadArgument, TokenCachePutEntry(block.data(), 64, e));
    EXPECT_EQ(kCacheBadArgument, TokenCacheGetEntry(block.data(), 64, back));
    uint32_t w = 0;
    ASSERT_EQ(0u, TokenCacheSetWord(block.data(), kCacheFreeSpace, 31000));
    ASSERT_EQ(0u, TokenCacheGetWord(block.data(), kCacheFreeSpace, &w));
    EXPECT_EQ(31000u, w);
    // The plain word setter refuses kCacheLoginSeen, and the getter refuses word 3, both with
    // kCacheBadArgument.
    EXPECT_EQ(kCacheBadArgument, TokenCacheSetWord(block.data(), kCacheLoginSeen, 1));
    EXPECT_EQ(kCacheBadArgument, TokenCacheGetWord(block.data(), 3, &w));
}

#if defined(_WIN32)

const char kSerial[] = "DVTK100100000001";

// Returns the account name of sid without its domain, or "?" when the lookup fails; the 256-byte
// buffers limit the name length.
std::string SidText(PSID sid) {
    char buf[256];
    DWORD n = sizeof(buf), dn = sizeof(buf);
    char dom[256];
    SID_NAME_USE use;
    if (!LookupAccountSidA(nullptr, sid, buf, &n, dom, &dn, &use)) {
        return "?";
    }
    return buf;
}

// SIDs of the DACL's ACEs, and whether every one allows.
std::vector<PSID> DaclSids(HANDLE h, PSECURITY_DESCRIPTOR* sd, bool* allAllow) {
    PACL dacl = nullptr;
    std::vector<PSID> sids;
    *allAllow = true;
    // GetSecurityInfo allocates *sd and points dacl into it, so every SID returned points into
    // *sd; the caller must keep *sd until it is done with them and then LocalFree it. On failure
    // or a null DACL the list is empty and allAllow stays true.
    if (GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, sd) !=
            ERROR_SUCCESS ||
        dacl == nullptr) {
        return sids;
    }
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACE_HEADER* ace = nullptr;
        // An ACE that GetAce cannot fetch, or whose type is not access-allowed, is left out of the
        // list and sets allAllow to false.
        if (GetAce(dacl, i, reinterpret_cast<void**>(&ace)) && ace->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            sids.push_back(&reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
        } else {
            *allAllow = false;
        }
    }
    return sids;
}

TEST(TokenCacheWin, NamesUnderGlobalAndSerialsChecked) {
    char mutexName[128], mappingName[128];
    ASSERT_EQ(1, TokenCacheNames(kSerial, mutexName, mappingName, sizeof(mutexName)));
    EXPECT_STREQ("Global\\DVTK100100000001Mutex", mutexName);
    EXPECT_STREQ("Global\\DVTK100100000001Shmfile", mappingName);
    // An empty serial, one with a backslash and dots, a space or a slash, and one of 34 characters
    // are each refused by the name builder, so opening fails and the binding stays unbound.
    for (const char* bad : {"", "DVTK\\..\\x", "a b", "DVTK/1", "0123456789012345678901234567890123"}) {
        EXPECT_EQ(0, TokenCacheNames(bad, mutexName, mappingName, sizeof(mutexName))) << bad;
        TokenCacheBinding b = {};
        EXPECT_EQ(kCacheOpenFailed, OpenTokenSharedCache(&b, bad));
        uint32_t w;
        EXPECT_EQ(kCacheUnbound, GetCacheWord(&b, kCacheDirLoaded, &w));
    }
}

TEST(TokenCacheWin, SecondProcessSeesDirectoryAndRefusesPlantedRecord) {
    TokenCacheBinding b = {};
    ASSERT_EQ(0u, OpenTokenSharedCache(&b, kSerial));
    ASSERT_EQ(0u, ClearTokenCache(&b));
    // Re-entrant: a load holds the mutex around accessors that take it.
    ASSERT_EQ(0u, LockTokenCache(&b));
    uint8_t header[64];
    for (int i = 0; i < 64; ++i) {
        header[i] = static_cast<uint8_t>(0x40 + i);
    }
    // The header, entry 7, value 0x5000 and both flags are written under one hold of the mutex;
    // the peer is started only after the unlock.
    ASSERT_EQ(0u, PutCachedHeader(&b, header));
    uint8_t entry[18] = {0, 1, 0, 0, 0, 0, 0x00, 0x50};
    ASSERT_EQ(0u, PutCachedEntry(&b, 7, entry));
    Bytes value = Pattern(1000, 7);
    ASSERT_EQ(0u, StoreCachedValue(&b, 0x5000, value.data(), 1000));
    ASSERT_EQ(0u, SetCacheWord(&b, kCacheDirLoaded, 1));
    ASSERT_EQ(0u, SetLoginSeen(&b, 1));
    ASSERT_EQ(0u, UnlockTokenCache(&b));

    wintest::Process peer;
    // The peer opens the same named block by serial, and its check run must exit with code 0.
    ASSERT_TRUE(peer.Start("token_cache_peer.exe", std::string(kSerial) + " check", true));
    EXPECT_EQ(0, peer.Wait(60000));
    // After the peer's plant run, the read of 0x5000 here is refused with kCacheBadArgument, as
    // happens to records whose length or blocks disagree in InconsistentRecordsAreRefused.
    ASSERT_TRUE(peer.Start("token_cache_peer.exe", std::string(kSerial) + " plant", true));
    ASSERT_EQ(0, peer.Wait(60000));
    Bytes out(2000);
    uint32_t n = static_cast<uint32_t>(out.size());
    EXPECT_EQ(kCacheBadArgument, ReadCachedValue(&b, 0x5000, out.data(), &n));
    // The block holds no secret: bytes 13-28 (once a cached PIN) are zero.
    for (uint32_t i = 13; i < 29; ++i) {
        EXPECT_EQ(0, b.view[i]) << i;
    }

    // The objects carry the creating user and SYSTEM, nothing else.
    char user[256];
    DWORD un = sizeof(user);
    ASSERT_TRUE(GetUserNameA(user, &un));
    // The mutex and the mapping must each carry exactly two access-allowed ACEs, the current user
    // first and SYSTEM second; the user name is compared without regard to case.
    for (HANDLE h : {b.mutex, b.mapping}) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        bool allAllow = false;
        std::vector<PSID> sids = DaclSids(h, &sd, &allAllow);
        ASSERT_EQ(2u, sids.size());
        EXPECT_TRUE(allAllow);
        EXPECT_STRCASEEQ(user, SidText(sids[0]).c_str());
        EXPECT_EQ("SYSTEM", SidText(sids[1]));
        // The SIDs point into sd, so sd is freed only after the last SidText call.
        LocalFree(sd);
    }
    // Closing sets the view to null, after which the binding returns kCacheUnbound; a null binding
    // returns kCacheBadArgument instead.
    CloseSharedCache(&b);
    EXPECT_EQ(nullptr, b.view);
    uint32_t w;
    EXPECT_EQ(kCacheUnbound, GetCacheWord(&b, kCacheDirLoaded, &w));
    EXPECT_EQ(kCacheBadArgument, GetCacheWord(nullptr, kCacheDirLoaded, &w));
}

// Returns true when needle occurs anywhere in the n bytes at hay; an empty needle counts as found
// whenever n is above 0.
bool Contains(const uint8_t* hay, size_t n, const Bytes& needle) {
    return std::search(hay, hay + n, needle.begin(), needle.end()) != hay + n;
}

// Reads through the cache on the stand-in token: the call counter shows
// which reads reached the token.
TEST(TokenCacheWin, ReadsGoToTheTokenWhenTheCacheCannotServe) {
    std::string dir = wintest::TempPath("cachestore");
    SetEnvironmentVariableA("DVSIM_STORE", dir.c_str());
    ASSERT_TRUE(dvsim::CreateStore(dir));
    ASSERT_TRUE(dvsim::InitToken(dir, 0, "pkcs", ""));
    TokenApiHandle h = 0;
    ASSERT_EQ(0u, TokenApiConnect(&h, "DVHID0", kTokenConnectHid, 0));
    ASSERT_EQ(0u, TokenApiSelectApplication(h, TOKEN_PKCS_APPLICATION));
    const char* pin = DVSIM_USER_PIN;
    // The 8-byte user PIN is searched for in the block later and must not be found.
    ASSERT_EQ(0u, TokenApiVerifyPin(h, reinterpret_cast<const uint8_t*>(pin), 8, kTokenPinUser));
    Bytes pub = Pattern(600, 0x21);
    Bytes secret(300, 0);
    for (size_t i = 0; i < secret.size(); ++i) {
        // The 15-character text repeats, so secret holds 20 copies of it.
        secret[i] = "PRIVATE-OBJECT-"[i % 15];
    }
    // Both files are created with the same call except for the fifth argument, 0 here and 2 for
    // 0x5001; the reads pass 0 or 2 in the same way, and 2 is the private case.
    ASSERT_EQ(0u, TokenApiCreateFile(h, 0, 0x5000, 600, 0, 2, 2));
    ASSERT_EQ(0u, TokenApiSelectFile(h, 0, 0x5000));
    ASSERT_EQ(0u, TokenApiWriteBinary(h, 0, pub.data(), 600));
    ASSERT_EQ(0u, TokenApiCreateFile(h, 0, 0x5001, 300, 2, 2, 2));
    ASSERT_EQ(0u, TokenApiSelectFile(h, 0, 0x5001));
    ASSERT_EQ(0u, TokenApiWriteBinary(h, 0, secret.data(), 300));

    TokenCacheBinding b = {};
    ASSERT_EQ(0u, OpenTokenSharedCache(&b, dvsim::Serial(dir, 0).c_str()));
    ASSERT_EQ(0u, ClearTokenCache(&b));
    // Token reads are counted from zero once the cache is cleared and the login flag is set.
    ASSERT_EQ(0u, SetLoginSeen(&b, 1));
    ASSERT_TRUE(dvsim::ResetCallCounts(dir, 0));
    auto tokenReads = [&] { return dvsim::CallCount(dir, 0, kOrdReadBinary); };
    Bytes out(600);
    int cached = -1;
    // The first read misses (cached 0) and fills the block; the second is served from the block
    // (cached 1), so the token count stays at 1.
    ASSERT_EQ(0u, ReadTokenFileCached(&b, h, 0x5000, 0, out.data(), 600, &cached));
    EXPECT_EQ(0, cached);
    ASSERT_EQ(0u, ReadTokenFileCached(&b, h, 0x5000, 0, out.data(), 600, &cached));
    EXPECT_EQ(1, cached);
    EXPECT_EQ(pub, out);
    EXPECT_EQ(1u, tokenReads());
    // Private: from the token every time, never into the block.
    Bytes priv(300);
    ASSERT_EQ(0u, ReadTokenFileCached(&b, h, 0x5001, 2, priv.data(), 300, &cached));
    ASSERT_EQ(0u, ReadTokenFileCached(&b, h, 0x5001, 2, priv.data(), 300, &cached));
    EXPECT_EQ(secret, priv);
    // Both private reads reach the token: 1 + 2 = 3.
    EXPECT_EQ(3u, tokenReads());
    EXPECT_FALSE(Contains(b.view, kCacheSize, secret));
    EXPECT_FALSE(Contains(b.view, kCacheSize, Bytes(pin, pin + 8)));
    // A planted record is refused and replaced from the token.
    b.view[kCacheRecords + 2] = 0xFF;
    b.view[kCacheRecords + 3] = 0xFF;
    // A length of 0xFFFF in the first record, which belongs to 0x5000, makes the copy unusable:
    // the read goes to the token (count 4) and reports cached 0.
    ASSERT_EQ(0u, ReadTokenFileCached(&b, h, 0x5000, 0, out.data(), 600, &cached));
    EXPECT_EQ(0, cached);
    EXPECT_EQ(pub, out);
    EXPECT_EQ(4u, tokenReads());
    // A full cache: storing fails with D2C and the reads go to the token.
    uint8_t one = 1;
    uint32_t rv = 0;
    // Stores 1-byte values from 0x5100 until a store fails, at most 256 of them; rv ends holding
    // the first failure.
    for (uint16_t id = 0x5100; rv == 0 && id < 0x5200; ++id) {
        rv = StoreCachedValue(&b, id, &one, 1);
    }
    EXPECT_EQ(kCacheFull, rv);
    // Dropping 0x5000 frees its record and two blocks; 0x5300 then takes the freed record, so
    // 0x5000 cannot be stored again.
    ASSERT_EQ(0u, DropCachedValue(&b, 0x5000));
    ASSERT_EQ(0u, StoreCachedValue(&b, 0x5300, &one, 1));  // the freed record goes to another value
    EXPECT_EQ(kCacheFull, StoreCachedValue(&b, 0x5000, pub.data(), 600));
    // With no room to store the value, each read goes to the token: 4 + 2 = 6.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(0u, ReadTokenFileCached(&b, h, 0x5000, 0, out.data(), 600, &cached));
        EXPECT_EQ(pub, out);
    }
    EXPECT_EQ(6u, tokenReads());
    CloseSharedCache(&b);
    TokenApiDisconnect(&h);
}

TEST(TokenCacheWin, AuthUsersDescriptor) {
    SECURITY_DESCRIPTOR sd;
    // The mutex is created with the descriptor, which is freed right after; the kernel object
    // keeps its own security, which is read back below.
    ASSERT_TRUE(InitAuthUsersSecurityDescriptor(&sd));
    SECURITY_ATTRIBUTES sa = {sizeof(sa), &sd, FALSE};
    HANDLE m = CreateMutexA(&sa, FALSE, nullptr);
    ASSERT_NE(nullptr, m);
    FreeAuthUsersSecurityDescriptor(&sd);
    PSECURITY_DESCRIPTOR back = nullptr;
    bool allAllow = false;
    std::vector<PSID> sids = DaclSids(m, &back, &allAllow);
    ASSERT_EQ(1u, sids.size());
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID users = nullptr;
    // Builds S-1-5-11, Authenticated Users, to compare with the only ACE.
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 1, SECURITY_AUTHENTICATED_USER_RID, 0, 0, 0, 0, 0, 0, 0, &users));
    EXPECT_TRUE(EqualSid(users, sids[0]));
    FreeSid(users);
    LocalFree(back);
    CloseHandle(m);
}

#endif

}  // namespace
