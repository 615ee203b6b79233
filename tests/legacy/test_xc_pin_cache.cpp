// The XC token API's PIN cache between processes of one user: per-user
// names and DACL, refusal of an object someone else made first, the table's
// store and remove rules, and PINs only ever in protected blocks. The
// program is its own peer: "peer <protector> store|load <token id> <PIN|->"
// where the protector is "platform", "identity" or a hex AES key (the stand-
// in for a logon session's secret); a load exits 0 when it finds exactly
// the given PIN ("-": none).
#include <windows.h>

#include <aclapi.h>
#include <bcrypt.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "libs/alg/aes.h"
#include "libs/oslayer/object_security.h"
#include "legacy/services/csp_services.h"
#include "legacy/xc/xc_pin_cache.h"
#include "tests/oslayer/win_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The stand-in protector: AES-256-CBC (zero IV) under a key of the run;
// each protected block it hands out is recorded.
uint8_t g_key[32];
// Copies of each kPinBlockSize-sized block the AES protector produced in this process, used later
// to prove that table entries hold only protected blocks.
std::vector<std::array<uint8_t, kPinBlockSize>> g_protected;

// Encrypts or decrypts in place under g_key and refuses any size that is not a multiple of the
// 16-byte AES block; the output length n is not used.
BOOL AesRun(LPVOID data, DWORD size, uint32_t decrypt) {
    uint8_t* p = static_cast<uint8_t*>(data);
    uint32_t n = 0;
    return size % 16 == 0 && AesCipher(g_key, kKindAes256, nullptr, p, size, p, &n, 1, decrypt) == 1;
}

// Has the CryptProtectMemory shape and ignores the flags argument; only blocks of exactly
// kPinBlockSize are recorded, the size of a table entry's block.
BOOL WINAPI AesProtect(LPVOID data, DWORD size, DWORD) {
    BOOL ok = AesRun(data, size, 0);
    if (ok && size == kPinBlockSize) {
        std::array<uint8_t, kPinBlockSize> b;
        memcpy(b.data(), data, kPinBlockSize);
        g_protected.push_back(b);
    }
    return ok;
}

BOOL WINAPI AesUnprotect(LPVOID data, DWORD size, DWORD) {
    return AesRun(data, size, 1);
}

// Leaves the data as it is, so a peer using it reads the stored bytes without unprotecting them;
// the load test expects such a peer to find no PIN.
BOOL WINAPI Identity(LPVOID, DWORD, DWORD) {
    return TRUE;
}

// Points both slots of the api at the AES pair; the module handle is unused.
void AesResolver(HMODULE, PinProtectApi* api) {
    api->CryptProtectMemory = AesProtect;
    api->CryptUnprotectMemory = AesUnprotect;
}

void IdentityResolver(HMODULE, PinProtectApi* api) {
    api->CryptProtectMemory = Identity;
    api->CryptUnprotectMemory = Identity;
}

// Two lower-case hex digits per byte, high nibble first; this is how the key reaches a peer on its
// command line.
std::string Hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Needs exactly two characters per byte, so g_key takes 64. Each pair goes through strtoul, so a
// pair with no hex digit gives 0 rather than a refusal.
bool FromHex(const std::string& s, uint8_t* out, size_t n) {
    if (s.size() != 2 * n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(strtoul(s.substr(2 * i, 2).c_str(), nullptr, 16));
    }
    return true;
}

// Installs the protector named as the peer protocol names them.
bool UseProtector(const std::string& which) {
    // "platform" passes a null resolver; any other word that is not 64 hex characters is refused.
    if (which == "platform") {
        SetPinProtectResolver(nullptr);
    } else if (which == "identity") {
        SetPinProtectResolver(IdentityResolver);
    } else if (FromHex(which, g_key, sizeof(g_key))) {
        SetPinProtectResolver(AesResolver);
    } else {
        return false;
    }
    // Drops this process's cache handles so that the next OpenPinCache opens the objects again
    // with the protector just chosen.
    ClosePinCache();
    return true;
}

// Exit codes tell the parent what failed: 2 for bad arguments (argc not 6, an unknown protector or
// an id not 16 characters), 3 when the cache will not open, 4 for a refused store, 5 for an
// unknown action or a refused load, 6 for a load that found another PIN.
int Peer(int argc, char** argv) {
    if (argc != 6 || !UseProtector(argv[2]) || strlen(argv[4]) != 16) {
        return 2;
    }
    if (OpenPinCache() != 1) {
        return 3;
    }
    std::string action = argv[3], pin = argv[5];
    const uint8_t* id = reinterpret_cast<const uint8_t*>(argv[4]);
    if (action == "store") {
        return PinCacheStore(id, reinterpret_cast<const uint8_t*>(pin.data()), static_cast<uint32_t>(pin.size()), 4,
                             20) == 1 ? 0 : 4;
    }
    uint8_t got[kPinBlockMaxPin];
    uint32_t n = 0;
    // A load of a token with no usable PIN still returns 1 with length 0; the argument "-" stands
    // for that empty result.
    if (action != "load" || PinCacheLoad(id, got, &n, 4, 20) != 1) {
        return 5;
    }
    std::string found(reinterpret_cast<char*>(got), n);
    return found == (pin == "-" ? std::string() : pin) ? 0 : 6;
}

// Starts this same test program as a peer and waits up to 60 seconds. Gives -2 when it cannot
// start, otherwise what Wait returns.
long RunPeer(const std::string& protector, const std::string& action, const char* id, const std::string& pin) {
    wintest::Process p;
    if (!p.Start("test_xc_pin_cache.exe", "peer " + protector + " " + action + " " + id + " " + pin, true)) {
        return -2;
    }
    return p.Wait(60000);
}

// The user's SID in its text form, taken from the owner security helper; an empty string when
// either step fails.
std::string UserSidText() {
    HvOwnerSecurity security;
    char* text = nullptr;
    if (security.user() == nullptr || !ConvertSidToStringSidA(security.user(), &text)) {
        return "";
    }
    std::string s = text;
    LocalFree(text);
    return s;
}

struct Names {
    char mutex[256] = "", mapping[256] = "";
    // Both buffers are 256 bytes, so the mutex buffer's size serves for both.
    Names() { PinCacheObjectNames(mutex, mapping, sizeof(mutex)); }
};

// A view of the whole table, opened by name as any process of the user can.
class RawTable {
public:
    // Opens the cache's mapping by its per-user name, as a second process would, apart from this
    // process's own cache handles; view_ stays null when the mapping cannot be opened or mapped.
    RawTable() {
        Names names;
        mapping_ = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, names.mapping);
        if (mapping_ != nullptr) {
            view_ = static_cast<uint8_t*>(MapViewOfFile(mapping_, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kPinCacheSize));
        }
    }
    ~RawTable() {
        if (view_ != nullptr) {
            UnmapViewOfFile(view_);
        }
        if (mapping_ != nullptr) {
            CloseHandle(mapping_);
        }
    }
    // No bounds check, so i must be below kPinCacheEntries. The tests read a 4-byte in-use word at
    // offset 0, the 16-byte token id at offset 8 and the protected block at offset 24.
    uint8_t* entry(uint32_t i) const { return view_ + i * kPinCacheEntrySize; }
    Bytes all() const { return view_ != nullptr ? Bytes(view_, view_ + kPinCacheSize) : Bytes(); }
    uint8_t* view_ = nullptr;

private:
    HANDLE mapping_ = nullptr;
};

// memcpy avoids an unaligned read; the word is in host byte order.
uint32_t Word(const uint8_t* p) {
    uint32_t w;
    memcpy(&w, p, 4);
    return w;
}

const uint8_t* Id(const char* text) {
    return reinterpret_cast<const uint8_t*>(text);
}

// The same length rule the peer uses: 4 to 20 bytes.
int Store(const char* id, const std::string& pin) {
    return PinCacheStore(Id(id), reinterpret_cast<const uint8_t*>(pin.data()), static_cast<uint32_t>(pin.size()), 4,
                         20);
}

// Returns "(failed)" on refusal so a test can tell it apart from the empty string of a token with
// no PIN.
std::string Load(const char* id) {
    uint8_t pin[kPinBlockMaxPin];
    uint32_t n = 99;
    if (PinCacheLoad(Id(id), pin, &n, 4, 20) != 1) {
        return "(failed)";
    }
    return std::string(reinterpret_cast<char*>(pin), n);
}

// A fresh, empty cache of this process with the given protector.
void Fresh(const std::string& protector) {
    ASSERT_TRUE(UseProtector(protector));
    ASSERT_EQ(1, OpenPinCache());
    RawTable raw;
    ASSERT_NE(nullptr, raw.view_);
    memset(raw.view_, 0, kPinCacheSize);
}

TEST(XcPinCache, NamesCarryTheUserSidAndTheObjectsGrantUserAndSystemOnly) {
    Fresh("platform");
    std::string sid = UserSidText();
    ASSERT_EQ(0u, sid.find("S-1-5-"));
    Names names;
    EXPECT_EQ(std::string("Global\\" PIN_CACHE_MUTEX_NAME "_") + sid, names.mutex);  // Wine: no namespaces
    EXPECT_EQ(std::string("Global\\" PIN_CACHE_MAPPING_NAME "_") + sid, names.mapping);
    // READ_CONTROL is enough to read the owner and the DACL.
    HANDLE mutex = OpenMutexA(READ_CONTROL, FALSE, names.mutex);
    HANDLE mapping = OpenFileMappingA(READ_CONTROL | FILE_MAP_READ, FALSE, names.mapping);
    ASSERT_NE(nullptr, mutex);
    ASSERT_NE(nullptr, mapping);
    for (HANDLE h : {mutex, mapping}) {
        PSID owner = nullptr;
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
                  GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                  nullptr, &dacl, nullptr, &sd));
        std::vector<std::string> allowed;
        ASSERT_NE(nullptr, dacl);
        // Every ACE must be an allow entry; their SIDs are collected in DACL order.
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            ACE_HEADER* ace = nullptr;
            ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
            ASSERT_EQ(ACCESS_ALLOWED_ACE_TYPE, ace->AceType);
            char* text = nullptr;
            ASSERT_TRUE(ConvertSidToStringSidA(&reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &text));
            allowed.push_back(text);
            LocalFree(text);
        }
        // Exactly two allow entries, the user first and then S-1-5-18, the LocalSystem SID; the
        // vector comparison also fixes their order.
        EXPECT_EQ((std::vector<std::string>{sid, "S-1-5-18"}), allowed);
        char* ownerText = nullptr;
        ASSERT_TRUE(ConvertSidToStringSidA(owner, &ownerText));
        EXPECT_EQ(sid, ownerText);
        LocalFree(ownerText);
        LocalFree(sd);
        CloseHandle(h);
    }
    ClosePinCache();
}

TEST(XcPinCache, AnObjectPlantedFirstWithANullDaclIsRefusedAndGetsNoByte) {
    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    // A present but null DACL grants every user full access to the object planted under the
    // cache's name.
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
    SECURITY_ATTRIBUTES sa = {sizeof(sa), &sd, FALSE};
    for (bool plantMapping : {true, false}) {
        // This process's own handles are closed first, so the planted object is the one that takes
        // the name.
        ASSERT_TRUE(UseProtector("platform"));  // no handle of ours left: the names are free
        Names names;
        HANDLE planted = plantMapping ? CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0,
                                                           kPinCacheSize, names.mapping)
                                      : CreateMutexA(&sa, FALSE, names.mutex);
        ASSERT_NE(nullptr, planted);
        // Proves that this process created the object, so no older object under that name is the
        // one being tested.
        ASSERT_NE(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
        EXPECT_EQ(0, OpenPinCache()) << plantMapping;
        EXPECT_EQ(0, Store("DVTK100100000001", "1234567890")) << plantMapping;
        EXPECT_EQ("(failed)", Load("DVTK100100000001")) << plantMapping;
        if (plantMapping) {
            const uint8_t* view = static_cast<uint8_t*>(MapViewOfFile(planted, FILE_MAP_READ, 0, 0, kPinCacheSize));
            ASSERT_NE(nullptr, view);
            // The planted mapping is still all zero: the cache wrote nothing into it.
            EXPECT_EQ(Bytes(kPinCacheSize, 0), Bytes(view, view + kPinCacheSize));
            UnmapViewOfFile(view);
        }
        // The refusal holds on a second open as well.
        EXPECT_EQ(0, OpenPinCache());  // the process goes on without the cache
        CloseHandle(planted);
        ASSERT_TRUE(UseProtector("platform"));
        // Closing the planted handle frees the name, so the cache now creates its own objects.
        EXPECT_EQ(1, OpenPinCache()) << plantMapping;  // once the name is free again
        EXPECT_EQ(1, Store("DVTK100100000001", "1234567890"));
        EXPECT_EQ("1234567890", Load("DVTK100100000001"));
    }
    ClosePinCache();
}

TEST(XcPinCache, NinthTokenTakesEntryZeroAndRemoveKeepsTheId) {
    Fresh("platform");
    RawTable raw;
    ASSERT_NE(nullptr, raw.view_);
    // 16 characters plus the NUL that snprintf writes.
    char ids[9][17];
    for (int i = 0; i < 9; ++i) {
        snprintf(ids[i], sizeof(ids[i]), "DVTK10010000000%d", i + 1);
        ASSERT_EQ(1, Store(ids[i], "pin-" + std::to_string(i + 1)));
    }
    // The last free entry first: the first token in entry 7, the eighth in
    // entry 0, which the ninth then takes.
    EXPECT_EQ(0, memcmp(raw.entry(7) + 8, ids[0], 16));
    EXPECT_EQ(0, memcmp(raw.entry(0) + 8, ids[8], 16));
    EXPECT_EQ("pin-9", Load(ids[8]));
    // The eighth token's entry went to the ninth, so its load succeeds with no PIN.
    EXPECT_EQ("", Load(ids[7]));
    EXPECT_EQ("pin-1", Load(ids[0]));
    // A token already in the table keeps its entry when its PIN changes.
    EXPECT_EQ(1, Store(ids[0], "pin-1b"));  // the token's own entry
    EXPECT_EQ(0, memcmp(raw.entry(7) + 8, ids[0], 16));
    EXPECT_EQ("pin-1b", Load(ids[0]));
    // Remove: in use, length and block cleared, the id stays.
    ASSERT_EQ(1, PinCacheRemove(Id(ids[4])));  // entry 3
    // The expected entry is all zero except the id at offset 8.
    Bytes expect(kPinCacheEntrySize, 0);
    memcpy(expect.data() + 8, ids[4], 16);
    EXPECT_EQ(expect, Bytes(raw.entry(3), raw.entry(3) + kPinCacheEntrySize));
    EXPECT_EQ("", Load(ids[4]));
    // A later store of that token takes the last free entry, not its old one.
    ASSERT_EQ(1, PinCacheRemove(Id(ids[1])));  // entry 6
    // Entries 3 and 6 are free, and the store takes 6, the higher one, even though entry 3 still
    // holds this token's id.
    ASSERT_EQ(1, Store(ids[4], "pin-5b"));
    EXPECT_EQ(0, memcmp(raw.entry(6) + 8, ids[4], 16));
    EXPECT_EQ(1u, Word(raw.entry(6)));
    EXPECT_EQ(0u, Word(raw.entry(3)));
    EXPECT_EQ("pin-5b", Load(ids[4]));
    // The length rule and the block's room hold.
    EXPECT_EQ(0, Store(ids[2], "123"));
    EXPECT_EQ(0, Store(ids[2], "123456789012345678901"));
    // A maximum of 21 exceeds the block's room, so even a 20-byte PIN is refused.
    EXPECT_EQ(0, PinCacheStore(Id(ids[2]), Id("12345678901234567890"), 20, 4, 21));
    // A null PIN with length 0 is accepted: the entry is marked in use with no PIN, and a load
    // then gives the empty string.
    EXPECT_EQ(1, PinCacheStore(Id(ids[2]), nullptr, 0, 4, 20));  // in use, no PIN
    EXPECT_EQ("", Load(ids[2]));
    ClosePinCache();
}

TEST(XcPinCache, OnlyTheSameSessionsProtectorGivesThePinBack) {
    // A fresh random key each run, passed to peers as hex.
    ASSERT_TRUE(BCRYPT_SUCCESS(BCryptGenRandom(nullptr, g_key, sizeof(g_key), BCRYPT_USE_SYSTEM_PREFERRED_RNG)));
    std::string key = Hex(g_key, sizeof(g_key));
    Fresh(key);
    // Cleared after Fresh so that only this test's protected blocks are recorded.
    g_protected.clear();
    const std::string pin = "98765432109876543210";
    ASSERT_EQ(1, Store("DVTK100100000001", pin));
    ASSERT_EQ(1, Store("DVTK100100000002", "246813579024"));
    EXPECT_EQ(pin, Load("DVTK100100000001"));
    // The peer runs with the same key, so its block can be read here.
    EXPECT_EQ(0, RunPeer(key, "store", "DVTK100100000003", "11223344"));

    RawTable raw;
    Bytes dump = raw.all();
    ASSERT_EQ(kPinCacheSize, dump.size());
    for (const std::string& p : {pin, std::string("246813579024"), std::string("11223344")}) {
        // Slides a 4-byte window along each PIN; no window may appear anywhere in the table, so no
        // clear fragment of 4 bytes or more is stored.
        for (size_t i = 0; i + 4 <= p.size(); ++i) {
            EXPECT_EQ(dump.end(), std::search(dump.begin(), dump.end(), p.begin() + i, p.begin() + i + 4)) << i;
        }
    }
    // Every block in the table came out of the protector (the peer's one
    // checked through this process's key: it unprotects to a valid block).
    int ours = 0;
    // Only in-use entries (word non-zero) are checked. The peer's entry is exempt because its
    // block was recorded in the peer's process, not in this one.
    for (uint32_t i = 0; i < kPinCacheEntries; ++i) {
        const uint8_t* e = raw.entry(i);
        if (Word(e) == 0) {
            continue;
        }
        bool recorded = false;
        for (const auto& b : g_protected) {
            recorded = recorded || memcmp(b.data(), e + 24, kPinBlockSize) == 0;
        }
        ours += recorded ? 1 : 0;
        EXPECT_TRUE(recorded || memcmp(e + 8, "DVTK100100000003", 16) == 0) << i;
    }
    // Exactly the two entries this process stored match recorded blocks.
    EXPECT_EQ(2, ours);
    EXPECT_EQ("11223344", Load("DVTK100100000003"));

    uint8_t other[32];
    ASSERT_TRUE(BCRYPT_SUCCESS(BCryptGenRandom(nullptr, other, sizeof(other), BCRYPT_USE_SYSTEM_PREFERRED_RNG)));
    struct Case {
        std::string protector;
        const char* expect;
    } cases[] = {{key, pin.c_str()}, {Hex(other, sizeof(other)), "-"}, {"identity", "-"}};
    for (const Case& c : cases) {
        EXPECT_EQ(0, RunPeer(c.protector, "load", "DVTK100100000001", c.expect)) << c.expect;
    }
    ClosePinCache();
}

TEST(XcPinCache, TwoProcessesShareThePinWithItsTrueLength) {
    Fresh("platform");
    ASSERT_EQ(1, Store("DVTK100100000001", "abcdefghijkl"));
    // The peer loads the PIN stored here with all 12 bytes.
    EXPECT_EQ(0, RunPeer("platform", "load", "DVTK100100000001", "abcdefghijkl"));
    // An unknown token loads as no PIN rather than as a failure.
    EXPECT_EQ(0, RunPeer("platform", "load", "DVTK100100000002", "-"));
    EXPECT_EQ(0, RunPeer("platform", "store", "DVTK100100000002", "0123456789ab"));
    EXPECT_EQ("0123456789ab", Load("DVTK100100000002"));
    ClosePinCache();
}

}  // namespace

int main(int argc, char** argv) {
    // A first argument of "peer" runs the peer protocol before gtest sees the arguments.
    if (argc >= 2 && strcmp(argv[1], "peer") == 0) {
        return Peer(argc, argv);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
