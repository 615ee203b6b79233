// The enciphered configuration file: reader, CRC, INI grammar, settings and
// the triple-DES helpers, against OpenSSL and a reference CRC.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "legacy/pklib/pklib_config.h"
#include "tests/alg/alg_test_util.h"
#include "tests/legacy/config_encoder.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

using algtest::Bytes;
using algtest::FromHex;
using algtest::Hex;

namespace {

const char kFullConfig[] =
    "; written by the test encoder\r\n"
    "[PKLIB1]\r\n"
    "LOGLEVEL = 3\r\n"
    "LOGFILE = C:\\logs\\pklib.log\r\n"
    "TRANSCODE = 0123456789abcdef\r\n"
    "DEVICELIST = 0x40\r\n"
    "SOPIN_ERR_COUNT = 10\r\n"
    "PIN_ERR_COUNT = 0x0000000000C\r\n"
    "SUPERPIN_ERR_COUNT = 258\r\n"
    "CREATECONDITION = 2\r\n"
    "DELETECONDITION =\r\n"
    "OBJECT_NUM_MAX = 48 ; comment\r\n"
    "DEFAULTSUPERPIN = 1029384756ab\r\n"
    "DEFAULTUSERPIN = 55667788\r\n"
    "DEFAULTADMINPIN =\r\n"
    "PINID = 1\r\n"
    "SOPINID = 2\r\n"
    "SUPERPINID = 3\r\n"
    "SHAREPIN = 0\r\n"
    "DONT_NEED_PIN = 1\r\n"
    "pcscreader_type = 7\r\n"
    "[PKCS11]\r\n"
    "LOGFILE = p11.log\r\n"
    "LOGLEVEL = 0X1f\r\n";

struct Stream {
    CfgStream* s = nullptr;
    explicit Stream(const std::string& text) { EXPECT_EQ(kCfgOk, CfgOpenText(text.data(), text.size(), &s)); }
    ~Stream() { CfgClose(s); }
};

TEST(PklibConfig, Crc32MatchesCheckValueAndReference) {
    uint32_t crc = 0;
    Crc32Update(reinterpret_cast<const uint8_t*>("123456789"), 9, &crc, kCrcFinish);
    Crc32Update(reinterpret_cast<const uint8_t*>("123456789"), 9, &crc, kCrcStart);
    Crc32Update(nullptr, 0, &crc, kCrcFinish);
    EXPECT_EQ(0xCBF43926u, crc);
    Bytes data(3001);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    Crc32Update(data.data(), 1000, &crc, kCrcStart);
    Crc32Update(data.data() + 1000, 1000, &crc, kCrcAdd);
    Crc32Update(data.data() + 2000, 1001, &crc, kCrcFinish);
    EXPECT_EQ(~cfgtest::ReferenceCrc32(data.data(), data.size()), crc);
}

TEST(PklibConfig, TripleDesPadMatchesOpenSslAndChecksPadding) {
    const uint8_t* key = reinterpret_cast<const uint8_t*>("0123456789ABCDEF");
    for (uint32_t len : {1u, 7u, 8u, 16u, 21u}) {
        Bytes in(len);
        for (uint32_t i = 0; i < len; ++i) {
            in[i] = static_cast<uint8_t>(i + 1);
        }
        // One block of headroom: the padding always adds from 1 to 8 bytes.
        Bytes out(len + 8);
        uint32_t n = TripleDesEcbPadEncrypt(key, 16, in.data(), len, out.data());
        // The length always rounds up to the next multiple of 8, even when it is already aligned:
        // 1 and 7 give 8, 8 gives 16, 16 gives 24, and 21 gives 24.
        ASSERT_EQ((len / 8 + 1) * 8, n);
        out.resize(n);
        // OpenSSL's DES-EDE with its default PKCS#5 padding.
        Bytes ref(len + 16);
        // The 16-byte key gives OpenSSL's two-key DES-EDE, the same key material the helper under
        // test receives.
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        int a = 0, b = 0;
        EVP_EncryptInit_ex(c, EVP_des_ede_ecb(), nullptr, key, nullptr);
        EVP_EncryptUpdate(c, ref.data(), &a, in.data(), static_cast<int>(len));
        EVP_EncryptFinal_ex(c, ref.data() + a, &b);
        EVP_CIPHER_CTX_free(c);
        ref.resize(static_cast<size_t>(a + b));
        EXPECT_EQ(Hex(ref), Hex(out));
        Bytes back(n);
        // The round trip must give back exactly len bytes, with the padding removed.
        ASSERT_EQ(len, TripleDesCbcPadDecrypt(key, 16, out.data(), n, back.data()));
        EXPECT_EQ(in, Bytes(back.begin(), back.begin() + len));
    }
    // A plaintext of 8 bytes becomes 16 (a whole block of 8s).
    Bytes eight(8, 0x41), out(16);
    ASSERT_EQ(16u, TripleDesEcbPadEncrypt(key, 16, eight.data(), 8, out.data()));
    // Deciphering only the second block, with no unpadding, shows that it holds nothing but
    // padding.
    EXPECT_EQ("0808080808080808", Hex(cfgtest::DesEde(Bytes(out.begin() + 8, out.end()), false,
                                                      "0123456789ABCDEF")));
    // Bad pad bytes and a pad value of 0 are refused.
    for (const char* block : {"4141414141414103", "4141414141410203", "4141414141414100", "4141414141414109"}) {
        // Each block is 0x41 filler that ends in a pad the decryptor must refuse: a 03 preceded by
        // 0x41 bytes, a 03 preceded by a 02, a pad of 0, and a 09, which is larger than the 8-byte
        // block. The blocks are enciphered raw, with no padding, so the decryptor sees exactly
        // these bytes.
        Bytes ct = cfgtest::DesEde(FromHex(block), true, "0123456789ABCDEF");
        // Prefilled with 0x77 so the check below shows that a refusal clears the whole output
        // rather than leaving it untouched.
        Bytes back(8, 0x77);
        EXPECT_EQ(0u, TripleDesEcbPadDecrypt(key, 16, ct.data(), 8, back.data())) << block;
        EXPECT_EQ(Bytes(8, 0), back);
    }
    // A key of 8 bytes is refused with a result of 0.
    EXPECT_EQ(0u, TripleDesEcbPadEncrypt(key, 8, eight.data(), 8, out.data()));
    // 12 bytes is not a whole number of blocks, so it is refused with 0; here the input and output
    // are the same buffer.
    EXPECT_EQ(0u, TripleDesEcbPadDecrypt(key, 16, out.data(), 12, out.data()));
}

TEST(PklibConfig, DecodesWhatTheEncoderWrote) {
    std::vector<uint8_t> file = cfgtest::EncodeConfig(kFullConfig);
    // The header is one DES-EDE block of {P, CRC}.
    Bytes header = cfgtest::DesEde(Bytes(file.begin(), file.begin() + 8), false);
    EXPECT_EQ(sizeof(kFullConfig) - 1, header[0] | header[1] << 8);
    char* text = nullptr;
    // The result is the text length without the terminating NUL. The decoder allocates text, which
    // is released with free and compared as a C string.
    ASSERT_EQ(static_cast<int32_t>(sizeof(kFullConfig) - 1), CfgDecodeFile(file.data(), file.size(), &text));
    EXPECT_STREQ(kFullConfig, text);
    free(text);
}

TEST(PklibConfig, ReadsEverySetting) {
    Stream st(kFullConfig);
    PklibSettings p;
    ASSERT_EQ(kCfgOk, LoadPklibConfig(st.s, &p));
    EXPECT_EQ(3, p.logLevel);
    EXPECT_STREQ("C:\\logs\\pklib.log", p.logFile);
    // The 16 hex digits of TRANSCODE become 8 bytes, printed here in upper case.
    EXPECT_EQ(8, p.transCodeLength);
    EXPECT_EQ("0123456789ABCDEF", Hex(Bytes(p.transCode, p.transCode + 8)));
    EXPECT_EQ(0x40, p.deviceList);
    EXPECT_EQ(10, p.soPinErrCount);
    // The leading zeros of "0x0000000000C" do not count against the value's width, so the result
    // is 12.
    EXPECT_EQ(12, p.pinErrCount);
    EXPECT_EQ(2, p.superPinErrCount);  // the low byte of 258
    EXPECT_EQ(2, p.createCondition);
    EXPECT_EQ(1, p.deleteCondition);   // empty: default
    // The trailing "; comment" is stripped, which leaves 48.
    EXPECT_EQ(48, p.objectNumMax);
    EXPECT_STREQ("1029384756ab", p.defaultSuperPin);
    EXPECT_STREQ("55667788", p.defaultUserPin);
    // DEFAULTADMINPIN is empty in the text, so this value is the loader's default.
    EXPECT_STREQ("7391", p.defaultAdminPin);
    EXPECT_EQ(1, p.pinId);
    EXPECT_EQ(2, p.soPinId);
    EXPECT_EQ(3, p.superPinId);
    // No key for these two appears in the text, so 128 and 0 come from the loader.
    EXPECT_EQ(128, p.pinIdNext);
    EXPECT_EQ(0, p.pinErrCountNext);
    // The text has SHAREPIN = 0, yet this field reads 1; the edge table expects SHAREPIN = 1 to be
    // refused with kPklibShareRefused.
    EXPECT_EQ(1, p.shareFlag1);
    EXPECT_EQ(1, p.dontNeedPin);
    // The key is written as pcscreader_type in lower case and is still found.
    EXPECT_EQ(7, p.pcscReaderType);
    EXPECT_EQ(0, p.needChangeSoPin);   // optional, missing
    Pkcs11Settings q;
    // The same open stream serves a second loader, which reads the [PKCS11] section; its LOGFILE
    // is the second one in the text.
    ASSERT_EQ(kCfgOk, LoadPkcs11Config(st.s, &q));
    EXPECT_STREQ("p11.log", q.logFile);
    // The upper-case prefix in "0X1f" is accepted.
    EXPECT_EQ(0x1F, q.logLevel);
}

// Replaces "KEY = ..." of kFullConfig (the whole line) by `line` ("" drops it).
std::string WithLine(const char* key, const std::string& line) {
    // The search needs the CRLF before the key, so the key must not sit on the first line.
    // Anchoring on CRLF and " =" keeps PINID from matching SOPINID or SUPERPINID. Because find
    // returns the first match, LOGFILE and LOGLEVEL are always replaced in [PKLIB1].
    std::string t = kFullConfig;
    size_t p = t.find(std::string("\r\n") + key + " =");
    EXPECT_NE(std::string::npos, p) << key;
    // e is the CRLF that ends the line. The replaced span runs from just after the leading CRLF
    // through e+2, so the line's own CRLF is removed, and a non-empty replacement gets one
    // appended.
    size_t e = t.find("\r\n", p + 2);
    t.replace(p + 2, e + 2 - (p + 2), line.empty() ? "" : line + "\r\n");
    return t;
}

struct EdgeCase {
    const char* name;
    std::string text;
    uint32_t result;
};

TEST(PklibConfig, EdgeCasesAsOneTable) {
    // This is a 1032-character comment line. Placed before the whole configuration, it makes the
    // load fail with kCfgBadValue even though every key follows it.
    std::string longLine = "; " + std::string(1030, 'x');
    const EdgeCase cases[] = {
        {"absent key", WithLine("PINID", ""), kCfgNotFound},
        {"empty value takes the default", WithLine("PINID", "PINID ="), kCfgOk},
        {"leading zeros", WithLine("DEVICELIST", "DEVICELIST = 0x0000000000000040"), kCfgOk},
        {"nine significant digits", WithLine("DEVICELIST", "DEVICELIST = 0x100000000"), kCfgBadValue},
        {"LOGFILE over 100", WithLine("LOGFILE", "LOGFILE = " + std::string(101, 'l')), kCfgTooSmall},
        {"LOGFILE of 100", WithLine("LOGFILE", "LOGFILE = " + std::string(100, 'l')), kCfgOk},
        {"PIN over 12", WithLine("DEFAULTUSERPIN", "DEFAULTUSERPIN = 1234567890123"), kCfgTooSmall},
        {"TRANSCODE short", WithLine("TRANSCODE", "TRANSCODE = 0123456789abcde"), kCfgTooSmall},
        {"TRANSCODE not hex", WithLine("TRANSCODE", "TRANSCODE = 0123456789abcdeg"), kCfgBadValue},
        {"SHAREPIN set", WithLine("SHAREPIN", "SHAREPIN = 1"), kPklibShareRefused},
        {"line too long", longLine + "\r\n" + kFullConfig, kCfgBadValue},
        {"LF-only lines are one line", "[PKLIB1]\nLOGLEVEL = 1\nLOGFILE = x\n", kCfgNotFound},
        {"CR-only lines", WithLine("LOGLEVEL", "LOGLEVEL = 3\rLOGLEVEL = 4"), kCfgOk},
        {"section case", "[pklib1]\r\n" + std::string(kFullConfig).substr(strlen("; written by the test encoder\r\n[PKLIB1]\r\n")), kCfgOk},
    };
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Stream st(c.text);
        PklibSettings p;
        // Filled with 0x5A so the comparison below shows that a failed load zeroes every byte, not
        // only the fields it had reached.
        memset(&p, 0x5A, sizeof(p));
        uint32_t rv = LoadPklibConfig(st.s, &p);
        EXPECT_EQ(c.result, rv);
        if (rv != kCfgOk) {
            PklibSettings zero = {};
            EXPECT_EQ(0, memcmp(&zero, &p, sizeof(p)));  // no settings on failure
        }
    }
    {
        // PINID present but empty reads as 0, while an empty DELETECONDITION reads as 1, so each
        // key has its own default.
        Stream st(WithLine("PINID", "PINID ="));
        PklibSettings p;
        ASSERT_EQ(kCfgOk, LoadPklibConfig(st.s, &p));
        EXPECT_EQ(0, p.pinId);
    }
    {
        Stream st(WithLine("LOGLEVEL", "LOGLEVEL = 3\rLOGLEVEL = 4"));  // the first match wins
        PklibSettings p;
        ASSERT_EQ(kCfgOk, LoadPklibConfig(st.s, &p));
        EXPECT_EQ(3, p.logLevel);
    }
    // The string reader's own rules: default for a missing key, the length
    // convention, the missing arguments.
    Stream st(kFullConfig);
    char buf[8];
    uint32_t n = sizeof(buf);
    // There is no ECLIB section, so the caller's default "d.log" fills the buffer.
    EXPECT_EQ(kCfgOk, CfgGetString(st.s, "ECLIB", "LOGFILE", "d.log", buf, &n));
    EXPECT_STREQ("d.log", buf);
    n = sizeof(buf);
    // Without a default, the same miss gives kCfgNotFound.
    EXPECT_EQ(kCfgNotFound, CfgGetString(st.s, "ECLIB", "LOGFILE", nullptr, buf, &n));
    // n is in and out: "p11.log" needs 7 characters plus the NUL, so 4 is too small and n comes
    // back as 8.
    n = 4;
    EXPECT_EQ(kCfgTooSmall, CfgGetString(st.s, "PKCS11", "LOGFILE", nullptr, buf, &n));
    EXPECT_EQ(8u, n);
    EXPECT_EQ(kCfgNoStream, CfgGetString(nullptr, "PKCS11", "LOGFILE", nullptr, buf, &n));
    EXPECT_EQ(kCfgMissingArg, CfgGetString(st.s, "PKCS11", nullptr, nullptr, buf, &n));
    int32_t v = 0;
    // CfgGetInt also falls back to the caller's default when the section is missing.
    EXPECT_EQ(kCfgOk, CfgGetInt(st.s, "ECLIB", "MAX_PIN_LEN", 8, &v));
    EXPECT_EQ(8, v);
    EXPECT_EQ(kCfgNoStream, CfgClose(nullptr));
}

// read is CfgReadEncryptedFile's result, either the text length or a negative file code; open is
// CfgOpen's code for the same file.
struct FileCase {
    const char* name;
    std::vector<uint8_t> file;
    int32_t read;
    uint32_t open;
};

// Writes the file where CfgOpen will look for it in this test.
std::string WriteFixture(const std::vector<uint8_t>& file) {
#if defined(_WIN32)
    // On Windows the fixture must sit at the single path GetConfigFilePath gives, so each case
    // overwrites it and removes it after use.
    char path[MAX_PATH];
    EXPECT_EQ(1, GetConfigFilePath(path));
#else
    // The process id keeps concurrent runs from sharing one file.
    std::string p = "/tmp/dvpkcs11_rvlt_" + std::to_string(getpid()) + ".cfg";
    const char* path = p.c_str();
#endif
    FILE* f = fopen(path, "wb");
    EXPECT_NE(nullptr, f);
    if (f != nullptr) {
        // An empty vector may have no data pointer, so the write is skipped and an empty file is
        // left.
        if (!file.empty()) {
            fwrite(file.data(), 1, file.size(), f);
        }
        fclose(f);
    }
    // The path is copied into the returned string here, before its storage (the array or p) goes
    // out of scope.
    return path;
}

TEST(PklibConfig, CorruptFilesAreRefusedWithTheirCodes) {
    std::vector<uint8_t> good = cfgtest::EncodeConfig(kFullConfig);
    std::vector<uint8_t> flipped = good;
    // Byte 20 lies past the 8-byte header, inside the enciphered body, so the header still decodes
    // and only the CRC comparison can catch the change.
    flipped[20] ^= 0x01;
    cfgtest::EncodeOptions longer;
    // P is written 9 larger than the text, so it claims bytes beyond the end of the file.
    longer.lengthDelta = 9;
    cfgtest::EncodeOptions badCrc;
    badCrc.breakCrc = true;
    // A text of kCfgMaxFileSize spaces, once encoded, is refused with kCfgFileBadLength.
    std::vector<uint8_t> huge = cfgtest::EncodeConfig(std::string(kCfgMaxFileSize, ' '));
    const FileCase cases[] = {
        {"good", good, static_cast<int32_t>(sizeof(kFullConfig) - 1), kCfgOk},
        {"short header", std::vector<uint8_t>(good.begin(), good.begin() + 7), kCfgFileShortHeader, kCfgReadFailed},
        {"P beyond the file", cfgtest::EncodeConfig(kFullConfig, longer), kCfgFileBadLength, kCfgReadFailed},
        {"CRC mismatch", cfgtest::EncodeConfig(kFullConfig, badCrc), kCfgFileCrcMismatch, kCfgReadFailed},
        {"body changed", flipped, kCfgFileCrcMismatch, kCfgReadFailed},
        {"over 1 MiB", huge, kCfgFileBadLength, kCfgReadFailed},
        {"empty", {}, kCfgFileShortHeader, kCfgReadFailed},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = WriteFixture(c.file);
        char* text = nullptr;
        EXPECT_EQ(c.read, CfgReadEncryptedFile(path.c_str(), &text));
        // text is set exactly when the read returns a length, and stays null for every negative
        // code.
        EXPECT_EQ(c.read < 0, text == nullptr);
        free(text);
        CfgStream* s = nullptr;
        EXPECT_EQ(c.open, CfgOpen(path.c_str(), &s));
        EXPECT_EQ(c.open == kCfgOk, s != nullptr);
        if (s != nullptr) {
            PklibSettings p;
            // Only the good file gets here, and its settings must match kFullConfig.
            EXPECT_EQ(kCfgOk, LoadPklibConfig(s, &p));
            EXPECT_EQ(0x40, p.deviceList);
            CfgClose(s);
        }
        remove(path.c_str());
    }
    CfgStream* s = nullptr;
    // A missing directory gives kCfgCannotOpen from CfgOpen and kCfgFileCannotOpen from the
    // reader.
    EXPECT_EQ(kCfgCannotOpen, CfgOpen("/nonexistent/dir/dvpkcs11_rvlt.cfg", &s));
    char* text = nullptr;
    EXPECT_EQ(kCfgFileCannotOpen, CfgReadEncryptedFile("/nonexistent/dir/dvpkcs11_rvlt.cfg", &text));
}

#if !defined(_WIN32)
// The fuzz seed was written by another encoder (OpenSSL's command line and
// Python's CRC-32): the reader takes it too.
TEST(PklibConfig, ReadsTheSeedFromAnotherEncoder) {
    CfgStream* s = nullptr;
    // II_CONFIG_SEED_DIR comes from the build as a string literal, which is joined to the file
    // name.
    ASSERT_EQ(kCfgOk, CfgOpen(II_CONFIG_SEED_DIR "/encoded_full", &s));
    PklibSettings p;
    EXPECT_EQ(kCfgOk, LoadPklibConfig(s, &p));
    EXPECT_EQ(0x40, p.deviceList);
    // The seed's own LOGFILE value, unlike kFullConfig's, shows that this file was read.
    EXPECT_STREQ("PKLib_Log", p.logFile);
    CfgClose(s);
    // A broken CRC is refused whichever encoder wrote the file.
    EXPECT_EQ(kCfgReadFailed, CfgOpen(II_CONFIG_SEED_DIR "/encoded_crc_broken", &s));
}
#endif

#if defined(_WIN32)
TEST(PklibConfig, PathIsInTheSystemDirectory) {
    char path[MAX_PATH];
    ASSERT_EQ(1, GetConfigFilePath(path));
    char dir[MAX_PATH];
    // GetSystemDirectoryA returns the length without the NUL, so dir with n characters is exactly
    // the directory; the expected path joins it to the file name with a forward slash.
    UINT n = GetSystemDirectoryA(dir, MAX_PATH);
    EXPECT_EQ(std::string(dir, n) + "/dvpkcs11_rvlt.cfg", path);
}
#endif

}  // namespace
