// The XC token API's settings from [ECLIB] of the enciphered configuration
// file, written by the test's own encoder: defaults, every key, the PIN
// length bounds, LOGFILE's length and the files that yield no settings.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "legacy/xc/xc_settings.h"
#include "tests/legacy/config_encoder.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

// Each process gets its own fixture file so that parallel test runs do not overwrite each other's
// configuration.
std::string FixturePath() {
#if defined(_WIN32)
    char dir[MAX_PATH];
    GetTempPathA(sizeof(dir), dir);
    return std::string(dir) + "xc_settings_" + std::to_string(GetCurrentProcessId()) + ".cfg";
#else
    return "/tmp/xc_settings_" + std::to_string(getpid()) + ".cfg";
#endif
}

// An empty vector yields an empty file. A failed open is reported by EXPECT_NE, but the path is
// still returned, so the read then fails on a missing file.
std::string WriteFile(const std::vector<uint8_t>& bytes) {
    std::string path = FixturePath();
    FILE* f = fopen(path.c_str(), "wb");
    EXPECT_NE(nullptr, f);
    if (f != nullptr) {
        if (!bytes.empty()) {
            fwrite(bytes.data(), 1, bytes.size(), f);
        }
        fclose(f);
    }
    return path;
}

std::string WriteConfig(const std::string& eclibBody) {
    // The [PKCS11] section has its own LOGFILE and LOGLEVEL, which must not leak into the [ECLIB]
    // result. The KeysDefaultsAndBounds test therefore checks for xc.log and level 2.
    return WriteFile(cfgtest::EncodeConfig("[PKCS11]\r\nLOGFILE = p11.log\r\nLOGLEVEL = 0\r\n[ECLIB]\r\n" + eclibBody));
}

// The LOGFILE and LOGLEVEL keys are required: a file lacking either one yields no settings.
const char kLog[] = "LOGFILE = xc.log\r\nLOGLEVEL = 2\r\n";

struct Expect {
    int32_t verifyCreate, verifySign, dontNeedPin, maxPin, byModulus, minPin, overwrite, sharePin;
};

struct Case {
    const char* name;
    std::string body;
    Expect e;
};

TEST(XcSettings, KeysDefaultsAndBounds) {
    // Worked bounds: MAX 25 is capped to 20, while MAX 0 and MAX -5 become 1 and pull MIN down to
    // 1. A MIN above MAX is lowered to MAX, so MAX 10 with MIN 14 gives 10 and 10. Any nonzero
    // DONT_NEED_PIN forces both verify flags to 0.
    const Case cases[] = {
        {"defaults", kLog, {0, 0, 0, 12, 0, 8, 0, 1}},
        {"empty values take defaults",
         std::string(kLog) + "MAX_PIN_LEN =\r\nMIN_PIN_LEN =\r\nSHARE_PIN_ACROSS_PROCESS =\r\n",
         {0, 0, 0, 12, 0, 8, 0, 1}},
        {"every key",
         std::string(kLog) + "VERIFY_WHEN_CREATE_CONTAINER = 1\r\nVERIFY_WHEN_RSASIGN = 2\r\nDONT_NEED_PIN = 0\r\n"
                             "MAX_PIN_LEN = 16\r\nFINDRSAKEYBYMODULUS = 1\r\nMIN_PIN_LEN = 6\r\n"
                             "OVERWRITE_KEYPAIR = 1\r\nSHARE_PIN_ACROSS_PROCESS = 0\r\n",
         {1, 2, 0, 16, 1, 6, 1, 0}},
        {"no PIN clears both verify flags",
         std::string(kLog) + "VERIFY_WHEN_CREATE_CONTAINER = 1\r\nVERIFY_WHEN_RSASIGN = 1\r\nDONT_NEED_PIN = 0x10\r\n",
         {0, 0, 16, 12, 0, 8, 0, 1}},
        {"MAX 0", std::string(kLog) + "MAX_PIN_LEN = 0\r\n", {0, 0, 0, 1, 0, 1, 0, 1}},
        {"MAX 25", std::string(kLog) + "MAX_PIN_LEN = 25\r\n", {0, 0, 0, 20, 0, 8, 0, 1}},
        {"MAX 20 MIN 20", std::string(kLog) + "MAX_PIN_LEN = 20\r\nMIN_PIN_LEN = 20\r\n", {0, 0, 0, 20, 0, 20, 0, 1}},
        {"MAX negative", std::string(kLog) + "MAX_PIN_LEN = -5\r\nMIN_PIN_LEN = 1\r\n", {0, 0, 0, 1, 0, 1, 0, 1}},
        {"MIN 0", std::string(kLog) + "MIN_PIN_LEN = 0\r\n", {0, 0, 0, 12, 0, 1, 0, 1}},
        {"MIN above MAX", std::string(kLog) + "MAX_PIN_LEN = 10\r\nMIN_PIN_LEN = 14\r\n", {0, 0, 0, 10, 0, 10, 0, 1}},
        {"MIN above default MAX", std::string(kLog) + "MIN_PIN_LEN = 30\r\n", {0, 0, 0, 12, 0, 12, 0, 1}},
        {"MIN and MAX both beyond", std::string(kLog) + "MAX_PIN_LEN = 0x7fffffff\r\nMIN_PIN_LEN = 40\r\n",
         {0, 0, 0, 20, 0, 20, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = WriteConfig(c.body);
        XcSettings s;
        // Filling the struct with 0xCC means a field the reader fails to set shows up as a
        // mismatch rather than passing by chance as zero.
        memset(&s, 0xCC, sizeof(s));
        ASSERT_EQ(0u, ReadXcSettings(path.c_str(), &s));
        EXPECT_STREQ("xc.log", s.logFile);
        EXPECT_EQ(2, s.logLevel);
        EXPECT_EQ(c.e.verifyCreate, s.verifyWhenCreateContainer);
        EXPECT_EQ(c.e.verifySign, s.verifyWhenRsaSign);
        EXPECT_EQ(c.e.dontNeedPin, s.dontNeedPin);
        EXPECT_EQ(c.e.maxPin, s.maxPinLen);
        EXPECT_EQ(c.e.byModulus, s.findRsaKeyByModulus);
        EXPECT_EQ(c.e.minPin, s.minPinLen);
        EXPECT_EQ(c.e.overwrite, s.overwriteKeypair);
        EXPECT_EQ(c.e.sharePin, s.sharePinAcrossProcess);
        remove(path.c_str());
    }
}

TEST(XcSettings, LogFileUpTo260Characters) {
    std::string name260(260, 'L');
    // An empty LOGLEVEL value is accepted and read as 0, unlike a missing LOGLEVEL key.
    std::string path = WriteConfig("LOGFILE = " + name260 + "\r\nLOGLEVEL =\r\n");
    XcSettings s;
    // Starting from the defaults, a LOGFILE of exactly 260 characters is kept whole, while 261
    // characters rejects the file.
    XcDefaultSettings(&s);
    ASSERT_EQ(0u, ReadXcSettings(path.c_str(), &s));
    EXPECT_EQ(name260, s.logFile);
    EXPECT_EQ(0, s.logLevel);
    remove(path.c_str());
}

TEST(XcSettings, FilesThatYieldNoSettingsLeaveTheOutputAlone) {
    auto encoded = [](const std::string& body) {
        return cfgtest::EncodeConfig("[ECLIB]\r\n" + body);
    };
    cfgtest::EncodeOptions badCrc;
    badCrc.breakCrc = true;
    std::vector<uint8_t> garbled = encoded(kLog);
    // Flipping one bit near the end of a valid encoding damages the body after encoding, which is
    // separate from the broken-CRC case.
    garbled[garbled.size() - 3] ^= 0x40;
    const struct {
        const char* name;
        std::vector<uint8_t> file;
    } cases[] = {
        {"LOGFILE of 261", encoded("LOGFILE = " + std::string(261, 'L') + "\r\nLOGLEVEL = 1\r\n")},
        {"no LOGFILE", encoded("LOGLEVEL = 1\r\nMAX_PIN_LEN = 10\r\n")},
        {"no LOGLEVEL", encoded("LOGFILE = xc.log\r\nMAX_PIN_LEN = 10\r\n")},
        {"keys in another section", cfgtest::EncodeConfig(std::string("[PKCS11]\r\n") + kLog)},
        {"no section", cfgtest::EncodeConfig("")},
        {"LOGLEVEL not a number", encoded("LOGFILE = xc.log\r\nLOGLEVEL = 0x123456789\r\n")},
        {"MAX_PIN_LEN not a number", encoded(std::string(kLog) + "MAX_PIN_LEN = 0x123456789\r\n")},
        {"broken CRC", cfgtest::EncodeConfig(std::string("[ECLIB]\r\n") + kLog, badCrc)},
        {"garbled body", garbled},
        {"empty file", {}},
        {"plain text", std::vector<uint8_t>(kLog, kLog + sizeof(kLog) - 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = WriteFile(c.file);
        XcSettings s, before;
        // A recognisable 0x5A fill, compared byte for byte afterwards, proves that a failed read
        // writes nothing at all, not even partial fields.
        memset(&s, 0x5A, sizeof(s));
        memcpy(&before, &s, sizeof(s));
        EXPECT_EQ(2u, ReadXcSettings(path.c_str(), &s));
        EXPECT_EQ(0, memcmp(&before, &s, sizeof(s)));
        remove(path.c_str());
    }
    XcSettings s;
    XcDefaultSettings(&s);
    XcSettings before = s;
    std::string missing = FixturePath() + ".none";
    // A missing file, a null path and a null output struct each return 2. The first of these is
    // also checked to leave the struct unchanged.
    EXPECT_EQ(2u, ReadXcSettings(missing.c_str(), &s));
    EXPECT_EQ(0, memcmp(&before, &s, sizeof(s)));
    EXPECT_EQ(2u, ReadXcSettings(nullptr, &s));
    EXPECT_EQ(2u, ReadXcSettings(missing.c_str(), nullptr));
}

}  // namespace
