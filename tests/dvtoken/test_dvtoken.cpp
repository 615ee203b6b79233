// Conformance of the stand-in token API. Natively the card model is linked
// in; under Wine every call goes through DVTokenAPI_rvlt.dll, imported by
// ordinal through the import library made from the module's export file.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "legacy/services/token_api.h"
#include "tests/alg/alg_test_util.h"
#include "tests/dvtoken/dv_control.h"

#if defined(_WIN32)
#include <windows.h>

#include "tests/oslayer/win_test_util.h"
#else
#include <unistd.h>

#include <thread>
#endif

using algtest::Bytes;
using algtest::FromHex;
using algtest::Hex;

namespace {

// Store directory shared by the whole suite. SetUpTestSuite sets it once, every dvsim call and
// fixture step uses it, and TearDownTestSuite removes it.
std::string g_store;

// Makes a fresh directory and exports it as DVSIM_STORE, so the library in this process and every
// dvtokenctl run from Ctl find the same store without a --store argument.
std::string MakeStoreDir() {
#if defined(_WIN32)
    std::string dir = wintest::TempPath("dvstore");
    SetEnvironmentVariableA("DVSIM_STORE", dir.c_str());
#else
    // Must be a writable array, because mkdtemp rewrites the six X characters in place.
    char tmpl[] = "/tmp/dvstore_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    setenv("DVSIM_STORE", dir.c_str(), 1);
#endif
    return dir;
}

// Runs dvtokenctl (the 64-bit peer under Wine) on the test's store.
bool Ctl(const std::string& args) {
#if defined(_WIN32)
    // Succeeds only if the process starts and exits with code 0 within 60 seconds. The store comes
    // from the DVSIM_STORE variable that MakeStoreDir set.
    wintest::Process p;
    return p.Start("dvtokenctl.exe", args) && p.Wait(60000) == 0;
#else
    // Beside this program, wherever it runs from.
    char self[4096];
    // readlink does not NUL-terminate, so the returned length builds the string. If readlink
    // fails, "./x" trims to "./", the current directory.
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("./x");
    // Keeps the trailing slash, so "/build/tests/test_dvtoken" becomes "/build/tests/".
    dir = dir.substr(0, dir.find_last_of('/') + 1);
    // The path is quoted so a directory with spaces still works, and output is discarded. Only a
    // zero exit status of the shell command counts as success.
    return system(("\"" + dir + "dvtokenctl\" " + args + " >/dev/null").c_str()) == 0;
#endif
}

// Each test gets tokens 0 and 1 freshly laid out from the "pkcs" template, with every other port
// unplugged. Tests that leave h_ connected are disconnected in TearDown.
class DvToken : public ::testing::Test {
protected:
    // Runs once per suite. An ASSERT failure here returns early, so a store that cannot be created
    // also skips the pool steps.
    static void SetUpTestSuite() {
        g_store = MakeStoreDir();
        ASSERT_TRUE(dvsim::CreateStore(g_store));
        // Key pairs for ordinal 47, made by a fast process.
        ASSERT_TRUE(Ctl("pool 512 1"));
        ASSERT_TRUE(Ctl("pool 1024 1"));
        ASSERT_TRUE(Ctl("pool 2048 1"));
    }
    static void TearDownTestSuite() {
        // Files the library still maps under Windows stay behind.
        std::error_code ec;
        // The error_code overload keeps leftover mapped files from throwing. Whatever cannot be
        // removed simply stays.
        std::filesystem::remove_all(g_store, ec);
    }
    void SetUp() override {
        // Re-initialising on every SetUp undoes files, PINs, tries, faults and capacity changes
        // left by the previous test.
        ASSERT_TRUE(dvsim::InitToken(g_store, 0, "pkcs", ""));
        ASSERT_TRUE(dvsim::InitToken(g_store, 1, "pkcs", ""));
        // Return values are ignored because ports 2 to 9 may never have been laid out. Afterwards
        // enumeration sees exactly DVHID0 and DVHID1.
        for (uint32_t n = 2; n < 10; ++n) {
            dvsim::Unplug(g_store, n);
        }
    }
    void TearDown() override {
        // Tests that disconnect h_ themselves leave it at 0, because TokenApiDisconnect zeroes the
        // handle it is given. That keeps a second disconnect from happening here.
        if (h_ != 0) {
            TokenApiDisconnect(&h_);
        }
    }
    // Uses EXPECT rather than ASSERT, so a failed connect still returns (with 0) and the calling
    // test continues to its own checks.
    TokenApiHandle Connect(const char* name = "DVHID0") {
        TokenApiHandle h = 0;
        EXPECT_EQ(0u, TokenApiConnect(&h, name, kTokenConnectHid, 0));
        EXPECT_NE(0u, h);
        return h;
    }
    void OpenApp() {
        // Stored in h_ so that TearDown disconnects it even when an ASSERT ends the test early.
        h_ = Connect();
        ASSERT_EQ(0u, TokenApiSelectApplication(h_, TOKEN_PKCS_APPLICATION));
    }
    uint32_t Verify(const char* pin, uint8_t type) {
        // The PIN length is strlen cast to one byte, so PINs longer than 255 characters would
        // wrap.
        return TokenApiVerifyPin(h_, reinterpret_cast<const uint8_t*>(pin), static_cast<uint8_t>(strlen(pin)), type);
    }
    uint32_t FreeSpace() {
        uint8_t b[4];
        uint32_t n = sizeof(b);
        EXPECT_EQ(0u, TokenApiGetParam(h_, kTokenParamFreeSpace, b, &n));
        EXPECT_EQ(4u, n);
        // Free space arrives big-endian. For example, bytes 00 00 F7 60 give 63328.
        return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
    }
    TokenApiHandle h_ = 0;
};

TEST_F(DvToken, EnumeratesPresentDevicesWithLengthRule) {
    char buf[100];
    uint32_t n = sizeof(buf);
    // The list is NUL-separated names plus one closing NUL: "DVHID0\0DVHID1\0\0" is 7 + 7 + 1 = 15
    // bytes.
    ASSERT_EQ(0u, TokenApiEnumDevices(buf, &n, kTokenClassHid, 0));
    EXPECT_EQ(std::string("DVHID0\0DVHID1\0\0", 15), std::string(buf, n));
    n = 10;
    // A buffer of 10 is refused, and n is set to the 15 bytes needed, so a caller can retry with
    // the right size.
    EXPECT_EQ(kTokenApiWrongLength, TokenApiEnumDevices(buf, &n, kTokenClassHid, 0));
    EXPECT_EQ(15u, n);
    n = sizeof(buf);
    // This class value matches no device, so the answer is only the closing NUL (n = 1).
    ASSERT_EQ(0u, TokenApiEnumDevices(buf, &n, 0x30000, 0));
    EXPECT_EQ(1u, n);
    // The enumeration reflects the store's topology at call time, with no reconnect needed.
    dvsim::Unplug(g_store, 0);
    n = sizeof(buf);
    ASSERT_EQ(0u, TokenApiEnumDevices(buf, &n, kTokenClassHid, 0));
    EXPECT_EQ(std::string("DVHID1\0\0", 8), std::string(buf, n));
}

TEST_F(DvToken, ConnectsAndReadsParameters) {
    TokenApiHandle h = 0;
    // An unknown connect type is refused before the name is looked up. The absent port DVHID5
    // yields DeviceAbsent and leaves h at 0.
    EXPECT_EQ(kTokenApiBadParam, TokenApiConnect(&h, "DVHID0", 0x30002, 0));
    EXPECT_EQ(kTokenApiDeviceAbsent, TokenApiConnect(&h, "DVHID5", kTokenConnectHid, 0));
    EXPECT_EQ(0u, h);
    h_ = Connect();
    // Two ports give two distinct handles and two distinct serials.
    TokenApiHandle other = Connect("DVHID1");
    EXPECT_NE(h_, other);
    char s0[40] = {}, s1[40] = {};
    uint32_t n = sizeof(s0);
    ASSERT_EQ(0u, TokenApiGetParam(h_, kTokenParamSerial, reinterpret_cast<uint8_t*>(s0), &n));
    // The serial is 16 characters plus its NUL, so 17 bytes are reported.
    EXPECT_EQ(17u, n);
    EXPECT_EQ(16u, strlen(s0));
    EXPECT_EQ(0, strncmp(s0, DVSIM_SERIAL_PREFIX, 7));
    n = sizeof(s1);
    ASSERT_EQ(0u, TokenApiGetParam(other, kTokenParamSerial, reinterpret_cast<uint8_t*>(s1), &n));
    EXPECT_STRNE(s0, s1);
    EXPECT_EQ(dvsim::Serial(g_store, 0), s0);
    n = 10;
    // A too-short buffer reports the needed 17 instead of truncating.
    EXPECT_EQ(kTokenApiWrongLength, TokenApiGetParam(h_, kTokenParamSerial, reinterpret_cast<uint8_t*>(s0), &n));
    EXPECT_EQ(17u, n);
    // 64000 bytes less the header (64 + 16) and the directory (576 + 16).
    EXPECT_EQ(63328u, FreeSpace());
    uint8_t w[4];
    n = 4;
    ASSERT_EQ(0u, TokenApiGetParam(h_, kTokenParamCapability, w, &n));
    // Unlike free space, the capability word is read little-endian.
    uint32_t cap = w[0] | w[1] << 8 | w[2] << 16 | (uint32_t)w[3] << 24;
    EXPECT_EQ(kTokenCapAlg17 | kTokenCapAlg18, cap);
    n = 4;
    // An unknown parameter id is refused with BadParam.
    EXPECT_EQ(kTokenApiBadParam, TokenApiGetParam(h_, 0x1010, w, &n));
    uint8_t cos[100];
    n = sizeof(cos);
    ASSERT_EQ(0u, TokenApiGetCosVersion(h_, cos, &n));
    ASSERT_GE(n, 11u);
    EXPECT_EQ(0x03, cos[9]);
    EXPECT_EQ(0x21, cos[10]);
    TokenApiDisconnect(&other);
    // Disconnect zeroes the caller's handle variable.
    EXPECT_EQ(0u, other);
}

TEST_F(DvToken, PinTriesCountDownToBlockedThenUnblock) {
    h_ = Connect();
    // Verifying before any application is selected fails with Conditions rather than spending a
    // try.
    EXPECT_EQ(kTokenApiConditions, Verify(DVSIM_USER_PIN, kTokenPinUser));
    ASSERT_EQ(0u, TokenApiSelectApplication(h_, TOKEN_PKCS_APPLICATION));
    // A null, zero-length PIN only queries the tries left (14 here) without consuming one.
    EXPECT_EQ(kTokenApiWrongPinBase | 14, TokenApiVerifyPin(h_, nullptr, 0, kTokenPinUser));
    // Each wrong PIN spends one try: the first answer is 13 and the thirteenth is 1. The next
    // wrong PIN below therefore blocks.
    for (uint32_t left = 13; left > 0; --left) {
        ASSERT_EQ(kTokenApiWrongPinBase | left, Verify("00000000", kTokenPinUser)) << left;
    }
    EXPECT_EQ(kTokenApiPinBlocked, Verify("00000000", kTokenPinUser));
    // Once blocked, even the right PIN and the query answer PinBlocked.
    EXPECT_EQ(kTokenApiPinBlocked, Verify(DVSIM_USER_PIN, kTokenPinUser));
    EXPECT_EQ(kTokenApiPinBlocked, TokenApiVerifyPin(h_, nullptr, 0, kTokenPinUser));
    const uint8_t* so = reinterpret_cast<const uint8_t*>(DVSIM_SO_PIN);
    const uint8_t* fresh = reinterpret_cast<const uint8_t*>("55554444");
    // The first argument is the SO PIN. Giving the wrong one costs an SO try (14 to 13) and leaves
    // the user PIN blocked.
    EXPECT_EQ(kTokenApiWrongPinBase | 13, TokenApiUnblockPin(h_, fresh, 8, fresh, 8));
    // Unblocking installs "55554444" as the user PIN. The next two checks show that both the user
    // and SO counters return to 14.
    ASSERT_EQ(0u, TokenApiUnblockPin(h_, so, 8, fresh, 8));
    EXPECT_EQ(kTokenApiWrongPinBase | 14, TokenApiVerifyPin(h_, nullptr, 0, kTokenPinUser));
    EXPECT_EQ(kTokenApiWrongPinBase | 14, TokenApiVerifyPin(h_, nullptr, 0, kTokenPinSo));
    EXPECT_EQ(0u, Verify("55554444", kTokenPinUser));
    // Change: the old PIN is checked like a verification.
    EXPECT_EQ(kTokenApiWrongPinBase | 13, TokenApiChangePin(h_, so, 8, so, 8, kTokenPinUser));
    EXPECT_EQ(0u, TokenApiChangePin(h_, fresh, 8, so, 8, kTokenPinUser));
    // The user PIN now has the same digits as the SO PIN, which shows that the change took effect.
    EXPECT_EQ(0u, Verify(DVSIM_SO_PIN, kTokenPinUser));
}

// One access byte, with whether an operation guarded by it is allowed with nobody logged in, with
// the user PIN, and with the SO PIN.
struct AccessCase {
    uint8_t access;
    bool none, user, so;
};

TEST_F(DvToken, FileAccessMatrix) {
    // 0x7F is a value outside the named access constants, and every login state must be refused.
    const AccessCase cases[] = {
        {kTokenAccessAlways, true, true, true},
        {kTokenAccessSo, false, false, true},
        {kTokenAccessUser, false, true, false},
        {kTokenAccessEither, false, true, true},
        {0x7F, false, false, false},
    };
    OpenApp();
    for (int who = 0; who < 3; ++who) {
        // Closing and reselecting the application drops any earlier login, so each round starts
        // from the state its "who" value names.
        ASSERT_EQ(0u, TokenApiCloseApplication(h_));
        ASSERT_EQ(0u, TokenApiSelectApplication(h_, TOKEN_PKCS_APPLICATION));
        if (who == 1) {
            ASSERT_EQ(0u, Verify(DVSIM_USER_PIN, kTokenPinUser));
        } else if (who == 2) {
            ASSERT_EQ(0u, Verify(DVSIM_SO_PIN, kTokenPinSo));
        }
        // Each round uses 5 cases × 3 ids = 15 ids inside its own block of 0x20. For example, who
        // 1 uses 0x5020 to 0x502E, so rounds never collide.
        uint16_t id = static_cast<uint16_t>(0x5000 + 0x20 * who);
        for (const AccessCase& c : cases) {
            bool allowed = who == 0 ? c.none : who == 1 ? c.user : c.so;
            uint32_t want = allowed ? 0u : static_cast<uint32_t>(kTokenApiNotAllowed);
            SCOPED_TRACE(testing::Message() << "who " << who << " access " << int(c.access));
            // read
            ASSERT_EQ(0u, TokenApiCreateFile(h_, 0, id, 8, c.access, 0, 0));
            ASSERT_EQ(0u, TokenApiSelectFile(h_, 0, id));
            uint8_t b[8];
            EXPECT_EQ(want, TokenApiReadBinary(h_, b, 0, 8));
            // update
            ASSERT_EQ(0u, TokenApiCreateFile(h_, 0, id + 1, 8, 0, c.access, 0));
            ASSERT_EQ(0u, TokenApiSelectFile(h_, 0, id + 1));
            EXPECT_EQ(want, TokenApiWriteBinary(h_, 0, b, 8));
            // delete
            ASSERT_EQ(0u, TokenApiCreateFile(h_, 0, id + 2, 8, 0, 0, c.access));
            EXPECT_EQ(want, TokenApiDeleteFile(h_, 0, id + 2));
            id += 3;
        }
    }
    // Bounds, absence, existence; a private-key file never reads.
    ASSERT_EQ(0u, TokenApiSelectFile(h_, 0, 0x4E01));
    uint8_t b[80];
    EXPECT_EQ(0u, TokenApiReadBinary(h_, b, 0, 64));
    EXPECT_EQ(Bytes(b, b + 64), dvsim::FixtureHeader(5, dvsim::kFixtureEntries));
    // 60 + 5 reaches past the 64-byte end.
    EXPECT_EQ(kTokenApiBeyondEnd, TokenApiReadBinary(h_, b, 60, 5));
    // Offset plus length wraps in 32 bits to 0x10. The expected answer is still BeyondEnd, so the
    // bound must not be checked on the wrapped sum.
    EXPECT_EQ(kTokenApiBeyondEnd, TokenApiReadBinary(h_, b, 0xFFFFFFF0u, 0x20));
    EXPECT_EQ(kTokenApiAbsent, TokenApiSelectFile(h_, 0, 0x5FFF));
    EXPECT_EQ(kTokenApiAbsent, TokenApiDeleteFile(h_, 0, 0x5FFF));
    EXPECT_EQ(kTokenApiAbsent, TokenApiFinishFile(h_, 0, 0x5FFF));
    EXPECT_EQ(0u, TokenApiFinishFile(h_, 0, 0x4E01));
    EXPECT_EQ(kTokenApiExists, TokenApiCreateFile(h_, 0, 0x4E01, 8, 0, 0, 0));
    // With all access bytes 0, a private-key file is still unreadable: the refusal comes from the
    // file kind, not from the access bytes.
    ASSERT_EQ(0u, TokenApiCreatePriKeyFile(h_, 0, 0x5100, 1, 0, 0, 0));
    ASSERT_EQ(0u, TokenApiSelectFile(h_, 0, 0x5100));
    EXPECT_EQ(kTokenApiNotAllowed, TokenApiReadBinary(h_, b, 0, 8));
    // Selecting an ordinary file as a key is BadData, and a missing id is Absent.
    EXPECT_EQ(kTokenApiBadData, TokenApiSelectKey(h_, 0, 0x4E01, 0));
    EXPECT_EQ(kTokenApiAbsent, TokenApiSelectKey(h_, 0, 0x5101, 0));
    // Malformed private records are refused, never read past.
    const char* records[] = {"C005C8C8C8C8C8", "C005404040404000", "C082404040404040", ""};
    for (const char* r : records) {
        SCOPED_TRACE(r);
        Bytes rec = FromHex(r);
        Bytes file(TokenPriKeyFileSize(0), 0);
        std::copy(rec.begin(), rec.end(), file.begin());
        ASSERT_EQ(0u, TokenApiSelectFile(h_, 0, 0x5100));
        ASSERT_EQ(0u, TokenApiWriteBinary(h_, 0, file.data(), static_cast<uint32_t>(file.size())));
        ASSERT_EQ(0u, TokenApiSelectKey(h_, 0, 0x5100, 0));
        Bytes in(128, 0x01), out(128);
        uint32_t n = 128;
        EXPECT_EQ(kTokenApiBadData, TokenApiDecryptData(h_, out.data(), &n, in.data(), 128, 0));
    }
    // Writing at an offset equal to the file size, even one byte, is BeyondEnd.
    EXPECT_EQ(kTokenApiBeyondEnd, TokenApiWriteBinary(h_, TokenPriKeyFileSize(0), b, 1));
    // The dump shows files and words but never a private key.
    std::string dump = dvsim::Dump(g_store, 0);
    EXPECT_NE(std::string::npos, dump.find(dvsim::Serial(g_store, 0)));
    EXPECT_NE(std::string::npos, dump.find("file 4E01"));
    EXPECT_NE(std::string::npos, dump.find("(private key, not shown)"));
    // The dump must never contain the user PIN.
    EXPECT_EQ(std::string::npos, dump.find(DVSIM_USER_PIN));
}

TEST_F(DvToken, FreeSpaceAccounting) {
    OpenApp();
    uint32_t before = FreeSpace();
    ASSERT_EQ(0u, TokenApiCreateFile(h_, 0, 0x5000, 1000, 0, 0, 0));
    // A 1000-byte file costs 1016, because every file is charged its size plus 16. The key files
    // below are charged the same way.
    EXPECT_EQ(before - 1016, FreeSpace());
    ASSERT_EQ(0u, TokenApiCreatePubKeyFile(h_, 0, 0x5001, 0, 0, 256));
    ASSERT_EQ(0u, TokenApiCreatePriKeyFile(h_, 0, 0x5002, 1, 0, 0, 64));
    EXPECT_EQ(before - 1016 - (4 + 512 + 16) - (7 + 320 + 16), FreeSpace());
    ASSERT_EQ(0u, TokenApiDeleteFile(h_, 0, 0x5000));
    EXPECT_EQ(before - (4 + 512 + 16) - (7 + 320 + 16), FreeSpace());
    // The bytes in use at full capacity, which stay in use when the capacity shrinks.
    uint32_t used = 64000 - FreeSpace();
    ASSERT_TRUE(dvsim::SetCapacity(g_store, 0, 2000));
    EXPECT_EQ(2000 - used, FreeSpace());
    // A file of size free - 15 would cost free + 1 and is refused, while free - 16 costs exactly
    // free. For example, with 1000 free, 985 fails and 984 fits, leaving 0.
    EXPECT_EQ(kTokenApiMemoryFull, TokenApiCreateFile(h_, 0, 0x5003, 2000 - used - 15, 0, 0, 0));
    ASSERT_EQ(0u, TokenApiCreateFile(h_, 0, 0x5003, 2000 - used - 16, 0, 0, 0));
    EXPECT_EQ(0u, FreeSpace());
    EXPECT_EQ(kTokenApiMemoryFull, TokenApiCreateFile(h_, 0, 0x5004, 1, 0, 0, 0));
    // Restored so the application creations below are not limited by space.
    ASSERT_TRUE(dvsim::SetCapacity(g_store, 0, 64000));
    // The application table holds four.
    const uint8_t pin[4] = {1, 2, 3, 4};
    // With this block, the SO PIN of a created application starts with three tries, as the last
    // check of the test reads back.
    uint8_t block[kTokenAppBlockSize] = {0, 0, 0, 0, 3, 3};
    ASSERT_EQ(0u, TokenApiCreateApplication(h_, "A1", pin, 4, pin, 4, 0, block));
    ASSERT_EQ(0u, TokenApiCreateApplication(h_, "A2", pin, 4, pin, 4, 0, block));
    ASSERT_EQ(0u, TokenApiCreateApplication(h_, "A3", pin, 4, pin, 4, 0, block));
    // PKCS plus A1 to A3 fill the table, so a fifth application is refused with MemoryFull.
    EXPECT_EQ(kTokenApiMemoryFull, TokenApiCreateApplication(h_, "A4", pin, 4, pin, 4, 0, block));
    // Re-creating replaces, files and all.
    ASSERT_EQ(0u, TokenApiCreateApplication(h_, TOKEN_PKCS_APPLICATION, pin, 4, pin, 4, 0, block));
    ASSERT_EQ(0u, TokenApiSelectApplication(h_, TOKEN_PKCS_APPLICATION));
    // The replaced PKCS application has lost the header file along with its old PINs.
    EXPECT_EQ(kTokenApiAbsent, TokenApiSelectFile(h_, 0, 0x4E01));
    EXPECT_EQ(kTokenApiWrongPinBase | 3, TokenApiVerifyPin(h_, nullptr, 0, kTokenPinSo));
}

// y^65537 mod n from the public record, by OpenSSL.
Bytes PublicOp(const Bytes& record, const Bytes& y) {
    // Byte 2 is the modulus length, with 0 standing for 256. Byte 3 must be an exponent length of
    // 3, and the exponent 01 00 01 follows the modulus. For k = 128, the modulus is bytes 4 to 131
    // and the exponent bytes 132 to 134.
    uint32_t k = record[2] == 0 ? 256 : record[2];
    EXPECT_EQ(3, record[3]);
    EXPECT_EQ(Bytes({1, 0, 1}), Bytes(record.begin() + 4 + k, record.begin() + 7 + k));
    BN_CTX* bc = BN_CTX_new();
    BIGNUM* n = BN_bin2bn(record.data() + 4, static_cast<int>(k), nullptr);
    BIGNUM* e = BN_new();
    BN_set_word(e, 65537);
    BIGNUM* x = BN_bin2bn(y.data(), static_cast<int>(y.size()), nullptr);
    BN_mod_exp(x, x, e, n, bc);
    Bytes out(k);
    // Left-pads the result to exactly k bytes, so comparing it with the k-byte input works even
    // with leading zeros.
    BN_bn2binpad(x, out.data(), static_cast<int>(k));
    BN_free(n);
    BN_free(e);
    BN_free(x);
    BN_CTX_free(bc);
    return out;
}

TEST_F(DvToken, RsaPairsSignAndOpenSslVerifies) {
    OpenApp();
    const uint32_t words[] = {64, 0, 256};
    uint16_t id = 0x5000;
    for (uint32_t w : words) {
        uint32_t k = TokenKeyBytes(w);
        SCOPED_TRACE(k);
        ASSERT_EQ(0u, TokenApiCreatePubKeyFile(h_, 0, id, kTokenAccessUser, kTokenAccessUser, w));
        ASSERT_EQ(0u, TokenApiCreatePriKeyFile(h_, 0, id + 1, 1, kTokenAccessUser, kTokenAccessUser, w));
        // Generation into user-guarded files is refused until the user PIN is verified on the next
        // line.
        EXPECT_EQ(kTokenApiNotAllowed, TokenApiGenRsaKeyPair(h_, 0, 0, id, id + 1, w));
        ASSERT_EQ(0u, Verify(DVSIM_USER_PIN, kTokenPinUser));
        ASSERT_EQ(0u, TokenApiGenRsaKeyPair(h_, 0, 0, id, id + 1, w));
        ASSERT_EQ(0u, TokenApiSelectFile(h_, 0, id));
        Bytes pub(TokenPubKeyFileSize(w));
        ASSERT_EQ(0u, TokenApiReadBinary(h_, pub.data(), 0, static_cast<uint32_t>(pub.size())));
        EXPECT_EQ(0xC0, pub[0]);
        EXPECT_EQ(0x82, pub[1]);
        // The public record starts C0 82 followed by the modulus length, with 0 written for 256.
        EXPECT_EQ(k == 256 ? 0u : k, pub[2]);
        std::vector<uint8_t> pri;
        // Read straight from the store, because the API never returns a private-key file.
        ASSERT_TRUE(dvsim::ReadTokenFile(g_store, 0, TOKEN_PKCS_APPLICATION, id + 1, &pri));
        EXPECT_EQ(TokenPriKeyFileSize(w), pri.size());
        EXPECT_EQ(Bytes({0xC0, 0x05}), Bytes(pri.begin(), pri.begin() + 2));
        // Each of the five field-length bytes is half the modulus length, but at least 64. For
        // example, k = 256 gives 128 and k = 64 gives 64.
        uint8_t field = k / 2 < 64 ? 64 : static_cast<uint8_t>(k / 2);
        EXPECT_EQ(Bytes(5, field), Bytes(pri.begin() + 2, pri.begin() + 7));

        ASSERT_EQ(0u, TokenApiSelectKey(h_, 0, id + 1, w));
        Bytes x(k, 0x5A);
        // The leading 00 01 keeps the input below any full-length modulus, so the private
        // operation accepts it.
        x[0] = 0x00;
        x[1] = 0x01;
        Bytes y(k);
        uint32_t n = 0;
        // A null output buffer only reports the needed length, k.
        ASSERT_EQ(0u, TokenApiDecryptData(h_, nullptr, &n, x.data(), k, 0));
        EXPECT_EQ(k, n);
        n = k - 1;
        EXPECT_EQ(kTokenApiWrongLength, TokenApiDecryptData(h_, y.data(), &n, x.data(), k, 0));
        n = k;
        ASSERT_EQ(0u, TokenApiDecryptData(h_, y.data(), &n, x.data(), k, 0));
        // Decrypt applies the private key, so the public operation on its result must return x.
        // The same must hold for the EncryptData result below.
        EXPECT_EQ(x, PublicOp(pub, y));
        ASSERT_EQ(0u, TokenApiEncryptData(h_, y.data(), &n, x.data(), k, 0));
        EXPECT_EQ(x, PublicOp(pub, y));
        Bytes big(k, 0xFF);
        // An all-FF input is at least the modulus and is refused, as is an input one byte short.
        EXPECT_EQ(kTokenApiBadData, TokenApiDecryptData(h_, y.data(), &n, big.data(), k, 0));
        EXPECT_EQ(kTokenApiBadData, TokenApiDecryptData(h_, y.data(), &n, x.data(), k - 1, 0));
        // Without the user PIN the key is not used.
        ASSERT_EQ(0u, TokenApiCloseApplication(h_));
        ASSERT_EQ(0u, TokenApiSelectApplication(h_, TOKEN_PKCS_APPLICATION));
        ASSERT_EQ(0u, TokenApiSelectKey(h_, 0, id + 1, w));
        // Reselecting the application clears the login, so even with the key still selected, its
        // use is NotAllowed.
        EXPECT_EQ(kTokenApiNotAllowed, TokenApiDecryptData(h_, y.data(), &n, x.data(), k, 0));
        id += 2;
    }
}

// Hex strings for the key, IV, plaintext and ciphertext. An empty IV is used for ECB and leaves
// ivLength 0.
struct SymCase {
    uint32_t alg;
    uint8_t mode;
    const char *key, *iv, *plain, *cipher;
};

TEST_F(DvToken, SymmetricKnownAnswersThroughKeyBlock) {
    const SymCase cases[] = {
        // FIPS-197 C.1 and C.3
        {kTokenSymAlg17, kTokenModeEcb, "000102030405060708090a0b0c0d0e0f", "", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {kTokenSymAlg18, kTokenModeEcb, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "",
         "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
        // SP 800-38A F.2.1 (two blocks)
        {kTokenSymAlg17, kTokenModeCbc, "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"},
        // SP 800-67 triple DES (three keys, ECB)
        {kTokenSymDes3, kTokenModeEcb, "0123456789abcdef23456789abcdef01456789abcdef0123", "",
         "5468652071756663", "a826fd8ce53b855f"},
    };
    h_ = Connect();
    for (const SymCase& c : cases) {
        SCOPED_TRACE(c.cipher);
        Bytes key = FromHex(c.key), iv = FromHex(c.iv), plain = FromHex(c.plain), cipher = FromHex(c.cipher);
        // Zero-initialised, so unused key and IV bytes are 0 and ivLength stays 0 for ECB.
        TokenKeyBlock kb = {};
        kb.keyLength = static_cast<uint32_t>(key.size());
        memcpy(kb.key, key.data(), key.size());
        kb.ivLength = static_cast<uint32_t>(iv.size());
        if (!iv.empty()) {
            memcpy(kb.iv, iv.data(), iv.size());
        }
        const uint8_t* kbp = reinterpret_cast<const uint8_t*>(&kb);
        ASSERT_EQ(0u, TokenApiEncryptInit(h_, c.alg, c.mode, kbp));
        Bytes out(plain.size());
        uint32_t n = static_cast<uint32_t>(out.size());
        ASSERT_EQ(0u, TokenApiEncryptData(h_, out.data(), &n, plain.data(), n, 0));
        EXPECT_EQ(Hex(cipher), Hex(out));
        // A context set up by EncryptInit does not serve decryption, which needs its own
        // DecryptInit.
        EXPECT_EQ(kTokenApiConditions, TokenApiDecryptData(h_, out.data(), &n, cipher.data(), n, 0));
        ASSERT_EQ(0u, TokenApiDecryptInit(h_, c.alg, c.mode, kbp));
        ASSERT_EQ(0u, TokenApiDecryptData(h_, out.data(), &n, cipher.data(), n, 0));
        EXPECT_EQ(Hex(plain), Hex(out));
        n = static_cast<uint32_t>(out.size());
        // 5 bytes is not a whole block, so decryption answers WrongLength.
        EXPECT_EQ(kTokenApiWrongLength, TokenApiDecryptData(h_, out.data(), &n, cipher.data(), 5, 0));
    }
    TokenKeyBlock bad = {};
    bad.keyLength = 24;
    // A 24-byte key length does not suit this algorithm, since its cases use 16 bytes, so the key
    // block is refused as BadData.
    EXPECT_EQ(kTokenApiBadData, TokenApiEncryptInit(h_, kTokenSymAlg17, kTokenModeEcb,
                                                    reinterpret_cast<const uint8_t*>(&bad)));
    // An algorithm value matching none of the constants is refused as BadParam, before the key
    // block matters.
    EXPECT_EQ(kTokenApiBadParam, TokenApiEncryptInit(h_, 3, kTokenModeEcb, reinterpret_cast<const uint8_t*>(&bad)));
}

TEST_F(DvToken, LockIsRecursiveAndUnlockWorksAfterDisconnect) {
    h_ = Connect();
    // The lock counts recursion: two locks need two unlocks, and a third unlock fails.
    EXPECT_EQ(0u, TokenApiLock(h_, 0xFFFFFFFFu));
    EXPECT_EQ(0u, TokenApiLock(h_, 100));
    EXPECT_EQ(0u, TokenApiUnlock(h_));
    EXPECT_EQ(0u, TokenApiUnlock(h_));
    EXPECT_NE(0u, TokenApiUnlock(h_));
#if !defined(_WIN32)
    // Another thread waits for the holder.
    ASSERT_EQ(0u, TokenApiLock(h_, 0xFFFFFFFFu));
    uint32_t other = 0;
    // The main thread holds the lock, so the other thread must give up after its 50 ms timeout.
    std::thread t([&] { other = TokenApiLock(h_, 50); });
    t.join();
    EXPECT_EQ(kTokenApiTimeout, other);
    EXPECT_EQ(0u, TokenApiUnlock(h_));
#endif
    ASSERT_EQ(0u, TokenApiLock(h_, 0xFFFFFFFFu));
    ASSERT_EQ(0u, TokenApiLock(h_, 0xFFFFFFFFu));
    // Kept so that the stale handle can still be used after TokenApiDisconnect zeroes h_.
    TokenApiHandle old = h_;
    ASSERT_EQ(0u, TokenApiDisconnect(&h_));
    EXPECT_EQ(0u, h_);
    // A disconnected handle can no longer lock, but the two locks it still holds must be
    // releasable.
    EXPECT_EQ(kTokenApiDeviceAbsent, TokenApiLock(old, 0));
    int released = 0;
    // Counts successful unlocks, capped at 10 so a lock that never reports failure cannot spin
    // forever. Exactly the two held locks must release.
    while (TokenApiUnlock(old) == 0 && released < 10) {
        ++released;
    }
    EXPECT_EQ(2, released);
}

TEST_F(DvToken, ReplugMakesHandlesStale) {
    OpenApp();
    ASSERT_EQ(0u, Verify(DVSIM_USER_PIN, kTokenPinUser));
    std::string before = dvsim::Serial(g_store, 0);
    ASSERT_TRUE(dvsim::Unplug(g_store, 0));
    // Unplugging makes the open handle stale and makes new connects fail.
    EXPECT_EQ(kTokenApiDeviceAbsent, TokenApiSelectApplication(h_, TOKEN_PKCS_APPLICATION));
    TokenApiHandle h = 0;
    EXPECT_EQ(kTokenApiDeviceAbsent, TokenApiConnect(&h, "DVHID0", kTokenConnectHid, 0));
    ASSERT_TRUE(dvsim::Plug(g_store, 0));
    // Plugging back in does not revive the old handle: a new connect is needed.
    EXPECT_EQ(kTokenApiDeviceAbsent, TokenApiSelectApplication(h_, TOKEN_PKCS_APPLICATION));
    TokenApiDisconnect(&h_);
    OpenApp();
    // Security state does not survive the replug.
    ASSERT_EQ(0u, TokenApiSelectFile(h_, 0, 0x4E01));
    uint8_t b[8] = {};
    // The user login made before the replug is gone, so updating the header is refused.
    EXPECT_EQ(kTokenApiNotAllowed, TokenApiWriteBinary(h_, 0, b, 8));
    // Exchange puts a new token, with a new serial, in port 0. Handles opened before it become
    // stale.
    ASSERT_TRUE(dvsim::Exchange(g_store, 0, ""));
    EXPECT_EQ(kTokenApiDeviceAbsent, TokenApiSelectFile(h_, 0, 0x4E01));
    EXPECT_NE(before, dvsim::Serial(g_store, 0));
}

TEST_F(DvToken, SelectKeepsStateAndOtherApplicationClearsIt) {
    OpenApp();
    ASSERT_EQ(0u, Verify(DVSIM_USER_PIN, kTokenPinUser));
    ASSERT_EQ(0u, TokenApiSelectApplication(h_, TOKEN_PKCS_APPLICATION));
    ASSERT_EQ(0u, TokenApiCreateFile(h_, 0, 0x5000, 8, 2, 2, 2));
    ASSERT_EQ(0u, TokenApiSelectFile(h_, 0, 0x5000));
    uint8_t b[8] = {};
    // Selecting the already selected application again keeps the user login, so the write is still
    // allowed.
    EXPECT_EQ(0u, TokenApiWriteBinary(h_, 0, b, 8));
    EXPECT_EQ(kTokenApiAbsent, TokenApiSelectApplication(h_, TOKEN_CSP_APPLICATION));
    EXPECT_EQ(0u, TokenApiWriteBinary(h_, 0, b, 8));  // a failed select changes nothing
    const uint8_t pin[4] = {1, 2, 3, 4};
    uint8_t block[kTokenAppBlockSize] = {0, 0, 0, 0, 3, 3};
    ASSERT_EQ(0u, TokenApiCreateApplication(h_, TOKEN_CSP_APPLICATION, pin, 4, pin, 4, 0, block));
    ASSERT_EQ(0u, TokenApiSelectApplication(h_, TOKEN_CSP_APPLICATION));
    // Switching to another application and back clears the login, so the same write is then
    // refused.
    ASSERT_EQ(0u, TokenApiSelectApplication(h_, TOKEN_PKCS_APPLICATION));
    ASSERT_EQ(0u, TokenApiSelectFile(h_, 0, 0x5000));
    EXPECT_EQ(kTokenApiNotAllowed, TokenApiWriteBinary(h_, 0, b, 8));
}

TEST_F(DvToken, FormatAndBlankWipeButKeepSerial) {
    std::string serial = dvsim::Serial(g_store, 0);
    for (int blank = 0; blank < 2; ++blank) {
        // Re-lays out the token with its current serial, so both rounds start from the same
        // serial.
        ASSERT_TRUE(dvsim::InitToken(g_store, 0, "pkcs", serial));
        OpenApp();
        // A second handle with the application selected shows that the wipe also reaches other
        // connections.
        TokenApiHandle other = Connect();
        ASSERT_EQ(0u, TokenApiSelectApplication(other, TOKEN_PKCS_APPLICATION));
        if (blank) {
            ASSERT_EQ(0u, TokenApiBlank(h_));
        } else {
            TokenFormatBlock1 b1 = {};
            b1.magic = kTokenFormatMagic;
            uint8_t b2[kTokenFormatBlockSize] = {};
            // Only kTokenFormatArg is accepted as the last argument; 8 is refused as BadParam.
            EXPECT_EQ(kTokenApiBadParam, TokenApiFormat(h_, reinterpret_cast<uint8_t*>(&b1), b2, 8));
            ASSERT_EQ(0u, TokenApiFormat(h_, reinterpret_cast<uint8_t*>(&b1), b2, kTokenFormatArg));
        }
        EXPECT_EQ(kTokenApiAbsent, TokenApiSelectApplication(h_, TOKEN_PKCS_APPLICATION));
        // The second handle's selected application is gone, so a file select fails with Conditions
        // rather than Absent.
        EXPECT_EQ(kTokenApiConditions, TokenApiSelectFile(other, 0, 0x4E01));
        // No header or directory remains, so the whole 64000 bytes are free.
        EXPECT_EQ(64000u, FreeSpace());
        EXPECT_EQ(serial, dvsim::Serial(g_store, 0));
        TokenApiDisconnect(&other);
        TokenApiDisconnect(&h_);
    }
}

TEST_F(DvToken, FaultsHitTheKthMutatingCall) {
    OpenApp();
    ASSERT_EQ(0u, TokenApiCreateFile(h_, 0, 0x5000, 8, 0, 0, 0));
    ASSERT_EQ(0u, TokenApiSelectFile(h_, 0, 0x5000));
    const uint8_t one[8] = {1, 1, 1, 1, 1, 1, 1, 1}, two[8] = {2, 2, 2, 2, 2, 2, 2, 2};
    // The second mutating call from now fails with this code. The first write below is call 1.
    ASSERT_TRUE(dvsim::SetFault(g_store, 0, 2, false, 0x80616581u));
    ASSERT_EQ(0u, TokenApiWriteBinary(h_, 0, one, 8));
    uint8_t b[8];
    // Reads are not counted, so the next write is the second call.
    ASSERT_EQ(0u, TokenApiReadBinary(h_, b, 0, 8));  // reads do not count
    EXPECT_EQ(0x80616581u, TokenApiWriteBinary(h_, 0, two, 8));
    ASSERT_EQ(0u, TokenApiReadBinary(h_, b, 0, 8));
    // The failed write changed nothing; the content is still the first write's.
    EXPECT_EQ(Bytes(one, one + 8), Bytes(b, b + 8));
    // The fault fires once and then clears itself.
    EXPECT_EQ(0u, TokenApiWriteBinary(h_, 0, two, 8));  // one shot
    ASSERT_TRUE(dvsim::SetFault(g_store, 0, 1, true, 0));
    // A pull fault makes the device disappear on that call: the store then shows the port
    // unplugged.
    EXPECT_EQ(kTokenApiDeviceAbsent, TokenApiWriteBinary(h_, 0, one, 8));
    uint32_t present = 1, generation = 0;
    ASSERT_TRUE(dvsim::PresentGeneration(g_store, 0, &present, &generation));
    EXPECT_EQ(0u, present);
    std::vector<uint8_t> content;
    ASSERT_TRUE(dvsim::ReadTokenFile(g_store, 0, TOKEN_PKCS_APPLICATION, 0x5000, &content));
    // The pulled write did not reach the file, which still holds the earlier successful write of
    // "two".
    EXPECT_EQ(Bytes(two, two + 8), content);
}

TEST_F(DvToken, CallCountersShowTokenReads) {
    OpenApp();
    ASSERT_TRUE(dvsim::ResetCallCounts(g_store, 0));
    ASSERT_EQ(0u, TokenApiSelectFile(h_, 0, 0x4E01));
    uint8_t b[4];
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(0u, TokenApiReadBinary(h_, b, 0, 4));
    }
    // Counters are kept per token and per ordinal. The three reads and one select show up on token
    // 0 only.
    EXPECT_EQ(3u, dvsim::CallCount(g_store, 0, kOrdReadBinary));
    EXPECT_EQ(1u, dvsim::CallCount(g_store, 0, kOrdSelectFile));
    EXPECT_EQ(0u, dvsim::CallCount(g_store, 1, kOrdReadBinary));
}

TEST_F(DvToken, FixtureTemplates) {
    struct Case {
        const char* tmpl;
        bool pkcs, csp;
        uint8_t count;
        uint16_t version;
    } cases[] = {
        {"pkcs", true, false, 32, 5},   {"csp", false, true, 0, 0},         {"blank", false, false, 0, 0},
        {"v4", true, false, 32, 4},     {"corrupt-count", true, false, 65, 5}, {"corrupt-ids", true, false, 32, 5},
        {"corrupt-lengths", true, false, 32, 5}, {"corrupt-states", true, false, 32, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tmpl);
        // Port 2 is laid out and plugged for each template, and reached as DVHID2.
        ASSERT_TRUE(dvsim::InitToken(g_store, 2, c.tmpl, ""));
        TokenApiHandle h = Connect("DVHID2");
        EXPECT_EQ(c.pkcs ? 0u : kTokenApiAbsent, TokenApiSelectApplication(h, TOKEN_PKCS_APPLICATION));
        EXPECT_EQ(c.csp ? 0u : kTokenApiAbsent, TokenApiSelectApplication(h, TOKEN_CSP_APPLICATION));
        if (c.pkcs) {
            ASSERT_EQ(0u, TokenApiSelectApplication(h, TOKEN_PKCS_APPLICATION));
            ASSERT_EQ(0u, TokenApiSelectFile(h, 0, 0x4E01));
            uint8_t head[64];
            ASSERT_EQ(0u, TokenApiReadBinary(h, head, 0, 64));
            EXPECT_EQ(c.count, head[9]);
            // The header version is read little-endian from bytes 48 and 49.
            EXPECT_EQ(c.version, head[48] | head[49] << 8);
            std::vector<uint8_t> dir;
            ASSERT_TRUE(dvsim::ReadTokenFile(g_store, 2, TOKEN_PKCS_APPLICATION, 0x4E02, &dir));
            // The directory is 32 entries of 18 bytes (576) for every PKCS template, whatever
            // count the header claims.
            EXPECT_EQ(32u * 18, dir.size());
        }
        TokenApiDisconnect(&h);
    }
    std::vector<uint8_t> dir;
    // This checks the last template laid out, corrupt-states: byte 1 of its first three 18-byte
    // entries must be 2, 3 and 4.
    ASSERT_TRUE(dvsim::ReadTokenFile(g_store, 2, TOKEN_PKCS_APPLICATION, 0x4E02, &dir));
    EXPECT_EQ(2, dir[1]);
    EXPECT_EQ(3, dir[18 + 1]);
    EXPECT_EQ(4, dir[36 + 1]);
    // Leaves port 2 unplugged, as SetUp would.
    dvsim::Unplug(g_store, 2);
}

#if defined(_WIN32)

TEST_F(DvToken, ExportsExactlyTheOrdinalsByNumber) {
    // The module name depends on pointer size, so the same test runs on the 32-bit and the 64-bit
    // library.
    HMODULE m = GetModuleHandleA(sizeof(void*) == 8 ? "DVTokenAPI_rvlt_64.dll" : "DVTokenAPI_rvlt.dll");
    ASSERT_NE(nullptr, m);
    const uint32_t expected[] = {1, 2, 3, 4, 5, 6, 7, 13, 14, 15, 16, 18, 20, 21, 22, 27, 32, 33, 36, 37, 38,
                                 41, 42, 47, 50, 51, 54, 55, 56};
    // Every ordinal from 1 to 79 is probed. Only the listed ones may resolve, and none may be
    // missing.
    std::vector<bool> want(80, false);
    for (uint32_t o : expected) {
        want[o] = true;
    }
    for (uint32_t o = 1; o < want.size(); ++o) {
        EXPECT_EQ(want[o], GetProcAddress(m, MAKEINTRESOURCEA(o)) != nullptr) << o;
    }
    // Nothing is exported by name, neither plainly nor in the decorated stdcall form with @16.
    EXPECT_EQ(nullptr, GetProcAddress(m, "TokenApiConnect"));
    EXPECT_EQ(nullptr, GetProcAddress(m, "TokenApiConnect@16"));
}

TEST_F(DvToken, PlugAndUnplugReachTheMonitorWindowOfAnotherProcess) {
    std::string out = wintest::TempPath("watch.txt");
    DeleteFileA(out.c_str());
    wintest::Process watcher;
    ASSERT_TRUE(watcher.Start("dvtoken_watch.exe", "\"" + out + "\" 60000", true));
    // The watcher creates the .ready file once its monitor window exists, so the notifications
    // below cannot be sent before it can receive them.
    ASSERT_TRUE(wintest::WaitForFile(out + ".ready", 60000));
    h_ = Connect("DVHID1");
    // Ctl returns only after dvtokenctl has delivered WM_DEVICECHANGE and each monitor has handled
    // it, so the lines can be read right after.
    ASSERT_TRUE(Ctl("unplug 1"));
    ASSERT_TRUE(Ctl("plug 1"));
    std::vector<std::string> lines = wintest::ReadLines(out);
    ASSERT_EQ(2u, lines.size());
    const std::string path = "\\\\?\\hid#vid_a5a6&pid_6b01#sim1#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    // Each line is the event in hex, the device type and the interface name: 8004 is
    // DBT_DEVICEREMOVECOMPLETE, 8000 is DBT_DEVICEARRIVAL, and 5 is DBT_DEVTYP_DEVICEINTERFACE.
    EXPECT_EQ("8004 5 " + path, lines[0]);
    EXPECT_EQ("8000 5 " + path, lines[1]);
    // The handle opened before the replug is stale.
    EXPECT_EQ(kTokenApiDeviceAbsent, TokenApiSelectApplication(h_, TOKEN_PKCS_APPLICATION));
    ASSERT_TRUE(Ctl("unplug 1 --silent"));
    // With --silent the topology changes, but no notification is sent, so no line is added.
    EXPECT_EQ(2u, wintest::ReadLines(out).size());
    watcher.Stop();
    DeleteFileA(out.c_str());
    DeleteFileA((out + ".ready").c_str());
}

#endif

}  // namespace
