// Quessar driven by a real, generic PKCS#11 client: OpenSC's pkcs11-tool,
// cross-built for 32-bit Windows by set-up and named by the runner in
// II_PKCS11_TOOL. The tool loads Quessar.dll by its full path, its working
// directory being this program's (where the stand-in token API lies); the
// results are checked with the OpenSSL linked into this program.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include <string>
#include <vector>

#include "legacy/pklib/pklib_config.h"
#include "tests/dvtoken/dv_control.h"
#include "tests/legacy/config_encoder.h"
#include "tests/oslayer/win_test_util.h"

namespace {

// INI-style sections with CRLF line ends. SetUpTestSuite encodes them with cfgtest::EncodeConfig
// and places the result at the path GetConfigFilePath gives, so every tool run in this suite reads
// these settings. TearDownTestSuite deletes that file again.
const char kConfig[] =
    "[PKLIB1]\r\nLOGLEVEL = 0\r\nLOGFILE = pklib.log\r\nTRANSCODE =\r\nDEVICELIST = 0x40\r\n"
    "SOPIN_ERR_COUNT = 6\r\nPIN_ERR_COUNT = 6\r\nSUPERPIN_ERR_COUNT = 6\r\nCREATECONDITION = 0\r\n"
    "DELETECONDITION = 1\r\nOBJECT_NUM_MAX = 32\r\nDEFAULTSUPERPIN = 24681357\r\n"
    "DEFAULTUSERPIN = 24681357\r\nDEFAULTADMINPIN = 24681357\r\nPINID = 1\r\nSOPINID = 2\r\n"
    "SUPERPINID = 3\r\nSHAREPIN = 0\r\n"
    "[PKCS11]\r\nLOGFILE = pkcs11.log\r\nLOGLEVEL = 0\r\n";

// Both PINs come from the simulator's macros, so the tool is handed exactly what the simulated
// store expects, as plain command-line text.
const std::string kUser = DVSIM_USER_PIN;
const std::string kSo = DVSIM_SO_PIN;
const std::string kSlot = "--slot 1792";  // 0x700, port 0

// Left empty when ToolPath finds no usable tool; NEEDS_TOOL checks for that and skips each test
// body.
std::string g_tool;
// Exported as DVSIM_STORE in SetUpTestSuite, so each tool process inherits it along with the rest
// of this process's environment.
std::string g_store;
std::string g_config;
std::string g_dir;  // scratch files

// Returns "" in three cases: II_PKCS11_TOOL is unset (n == 0), its value does not fit in MAX_PATH
// (GetEnvironmentVariableA then returns the size it needs, so n >= sizeof buf), or it names no
// existing file. NEEDS_TOOL treats the empty result as "not run".
std::string ToolPath() {
    char buf[MAX_PATH];
    DWORD n = GetEnvironmentVariableA("II_PKCS11_TOOL", buf, sizeof buf);
    if (n == 0 || n >= sizeof buf || !wintest::FileExists(buf)) {
        return "";
    }
    return buf;
}

// Reads the whole file byte by byte. A file that cannot be opened gives an empty vector instead of
// an error, so a tool run that wrote nothing simply compares unequal or fails to verify.
std::vector<uint8_t> ReadFile(const std::string& path) {
    std::vector<uint8_t> data;
    FILE* in = fopen(path.c_str(), "rb");
    if (in == nullptr) {
        return data;
    }
    int c;
    while ((c = fgetc(in)) != EOF) {
        data.push_back(static_cast<uint8_t>(c));
    }
    fclose(in);
    return data;
}

// code stays -1 when the process never started or was killed after the time limit. out holds
// either the captured output or the reason the run failed.
struct ToolRun {
    long code = -1;
    std::string out;
};

// Runs the tool on Quessar with `args`; its standard output and error are
// collected in a file.
ToolRun Tool(const std::string& args) {
    ToolRun r;
    // Every run reuses this one file. CREATE_ALWAYS truncates it, so out only ever holds the
    // current run's text.
    std::string outPath = g_dir + "tool.out";
    // The handle is made inheritable here, and bInheritHandles is TRUE in CreateProcessA. Both are
    // needed for the child to write to it as its standard output and error.
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    // Shared for writing too: a process that the tool starts may keep its
    // standard handles after the tool has ended (Wine's desktop process,
    // started by the first tool run that makes a window, does), and the
    // next run opens the file again for writing.
    HANDLE out = CreateFileA(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        r.out = "the output file could not be made: error " + std::to_string(GetLastError());
        return r;
    }
    // The tool path and the module path are quoted because either may contain spaces. args is
    // appended as given, so callers quote their own file names through File().
    std::string cmd = "\"" + g_tool + "\" --module \"" + wintest::ExeDir() + "Quessar.dll\" " + args;
    // CreateProcessA may write into its command-line buffer, so it gets a writable, NUL-terminated
    // copy rather than cmd.c_str().
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back('\0');
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = out;
    PROCESS_INFORMATION pi = {};
    std::string cwd = wintest::ExeDir();
    if (CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, cwd.c_str(), &si, &pi)) {
        CloseHandle(pi.hThread);
        // Waits up to two minutes. On a timeout the process is terminated and given five seconds
        // to end; r.code stays -1, but whatever output was written is still read and returned.
        if (WaitForSingleObject(pi.hProcess, 120000) == WAIT_OBJECT_0) {
            DWORD code = 0;
            GetExitCodeProcess(pi.hProcess, &code);
            r.code = static_cast<long>(code);
        } else {
            TerminateProcess(pi.hProcess, 1);
            WaitForSingleObject(pi.hProcess, 5000);
        }
        CloseHandle(pi.hProcess);
    } else {
        r.out = "the tool did not start: error " + std::to_string(GetLastError());
        CloseHandle(out);
        return r;
    }
    // Our copy of the handle is closed before the file is read back through the C runtime.
    CloseHandle(out);
    std::vector<uint8_t> text = ReadFile(outPath);
    r.out.assign(text.begin(), text.end());
    // Querying with a null buffer returns a nonzero size only when II_TOOL_VERBOSE exists. In that
    // case each command, its exit code and its output are printed.
    if (GetEnvironmentVariableA("II_TOOL_VERBOSE", nullptr, 0) > 0) {
        printf("pkcs11-tool %s\n-> %ld\n%s\n", args.c_str(), r.code, r.out.c_str());
    }
    return r;
}

// ASSERT_NE returns only from this helper, so the calling test goes on after a failed open. An
// empty vector leaves a zero-length file.
void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
    FILE* out = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, out);
    if (!data.empty()) {
        fwrite(data.data(), 1, data.size(), out);
    }
    fclose(out);
}

// Quoted full path in the scratch directory, ready for the command line. For example, File("sig")
// gives "<g_dir>sig" wrapped in double quotes.
std::string File(const std::string& name) {
    return "\"" + g_dir + name + "\"";
}

// The trailing space lets callers append the next option directly.
std::string Login() {
    return "--login --pin " + kUser + " ";
}

// The public key of `id` as the tool reads it back (SubjectPublicKeyInfo).
EVP_PKEY* PublicKey(const std::string& id) {
    ToolRun r = Tool(kSlot + " --read-object --type pubkey --id " + id + " -o " + File("pub.der"));
    EXPECT_EQ(0, r.code) << r.out;
    std::vector<uint8_t> der = ReadFile(g_dir + "pub.der");
    const unsigned char* p = der.data();
    return d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
}

bool Verifies(EVP_PKEY* key, const EVP_MD* md, const std::vector<uint8_t>& data, const std::vector<uint8_t>& sig) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// A certificate for `key`, issued by a throw-away authority.
std::vector<uint8_t> IssueCertificate(EVP_PKEY* key) {
    std::vector<uint8_t> der;
    EVP_PKEY* ca = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 0x1234);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 365);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quessar key"),
                               -1, -1, 0);
    X509_NAME* issuer = X509_get_issuer_name(cert);
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test issuer"),
                               -1, -1, 0);
    X509_set_pubkey(cert, key);
    if (ca != nullptr && X509_sign(cert, ca, EVP_sha256()) > 0) {
        // The first i2d_X509 call with a null output only measures the encoding. The second writes
        // into the sized buffer.
        int n = i2d_X509(cert, nullptr);
        if (n > 0) {
            der.resize(static_cast<size_t>(n));
            unsigned char* p = der.data();
            i2d_X509(cert, &p);
        }
    }
    X509_free(cert);
    EVP_PKEY_free(ca);
    return der;
}

class QuessarTool : public ::testing::Test {
protected:
    // DVSIM_STORE is set before the store is created, so every tool process started later inherits
    // it. The encoded configuration is placed once for the whole suite.
    static void SetUpTestSuite() {
        g_tool = ToolPath();
        g_store = wintest::TempPath("toolstore");
        g_dir = wintest::TempPath("toolfiles") + "\\";
        CreateDirectoryA(g_dir.c_str(), nullptr);
        // The tool inherits the store's place.
        SetEnvironmentVariableA("DVSIM_STORE", g_store.c_str());
        ASSERT_TRUE(dvsim::CreateStore(g_store));
        char path[260];
        // The suite requires GetConfigFilePath to return 1 and fill path before it writes the
        // configuration there.
        ASSERT_EQ(1, GetConfigFilePath(path));
        g_config = path;
        std::vector<uint8_t> file = cfgtest::EncodeConfig(kConfig);
        ASSERT_TRUE(cfgtest::PlaceConfigFile(g_config, file));
    }
    static void TearDownTestSuite() { DeleteFileA(g_config.c_str()); }
    // Before each test, index 0 is set up through dvsim::InitToken and indices 1 to 9 are
    // unplugged. Each test therefore starts from the same token state, whatever earlier tests did
    // to it.
    void SetUp() override {
        for (uint32_t n = 0; n < 10; ++n) {
            if (n == 0) {
                ASSERT_TRUE(dvsim::InitToken(g_store, n, "pkcs", ""));
            } else {
                dvsim::Unplug(g_store, n);
            }
        }
    }
};

// The do/while(0) lets the macro stand as one statement. Its return ends the test body early,
// which gtest reports as a pass, so the printed note is the only sign the test was skipped.
#define NEEDS_TOOL()                                                            \
    do {                                                                        \
        if (g_tool.empty()) {                                                   \
            printf("note: no pkcs11-tool.exe (II_PKCS11_TOOL); not run\n");    \
            return;                                                             \
        }                                                                       \
    } while (0)

TEST_F(QuessarTool, ShowsTheModuleAndItsSlots) {
    NEEDS_TOOL();
    // -I prints the module information and -L lists the slots. The checks below look for fixed
    // strings in that combined output.
    ToolRun r = Tool("-I -L");
    ASSERT_EQ(0, r.code) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Cryptoki version 2.1")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Dalvern(QK) Technology Co.Ltd")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Dalvern(QK) XPKCS#11 Module")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("(0x700): DV Slot 0700")) << r.out;
    // The token's versions, both 1.2 (the high half of its device word).
    for (const char* key : {"hardware version", "firmware version"}) {
        size_t at = r.out.find(key);
        ASSERT_NE(std::string::npos, at) << key << "\n" << r.out;
        // The line runs from the key to the next newline. If there is no newline, npos - at still
        // yields the rest of the output.
        std::string line = r.out.substr(at, r.out.find('\n', at) - at);
        EXPECT_NE(std::string::npos, line.find(": 1.2")) << line;
    }
}

TEST_F(QuessarTool, InitialisesTheTokenOnlyWithItsSoPinAndSetsTheUserPin) {
    NEEDS_TOOL();
    // A wrong SO PIN must make init fail and leave the label unchanged; -T shows the token
    // information to prove "refused" never landed.
    ToolRun bad = Tool(kSlot + " --init-token --label refused --so-pin 00000000");
    EXPECT_NE(0, bad.code) << bad.out;
    ToolRun info = Tool(kSlot + " -T");
    ASSERT_EQ(0, info.code) << info.out;
    EXPECT_EQ(std::string::npos, info.out.find("refused")) << info.out;

    ToolRun init = Tool(kSlot + " --init-token --label quessar --so-pin " + kSo);
    ASSERT_EQ(0, init.code) << init.out;
    info = Tool(kSlot + " -T");
    EXPECT_NE(std::string::npos, info.out.find("quessar")) << info.out;
    // After a real init, the SO logs in and sets the user PIN. The user then logs in and lists
    // objects, which proves the new PIN works.
    ToolRun pin = Tool(kSlot + " --login --login-type so --so-pin " + kSo + " --init-pin --new-pin " + kUser);
    ASSERT_EQ(0, pin.code) << pin.out;
    ToolRun list = Tool(kSlot + " " + Login() + "-O");
    EXPECT_EQ(0, list.code) << list.out;

    // A PIN change and back.
    ToolRun change = Tool(kSlot + " --change-pin --login --pin " + kUser + " --new-pin 13572468");
    EXPECT_EQ(0, change.code) << change.out;
    change = Tool(kSlot + " --change-pin --login --pin 13572468 --new-pin " + kUser);
    EXPECT_EQ(0, change.code) << change.out;
}

TEST_F(QuessarTool, GeneratesKeyPairsThatSignDecipherAndCarryACertificate) {
    NEEDS_TOOL();
    ToolRun gen = Tool(kSlot + " " + Login() + "--keypairgen --key-type rsa:1024 --id 01 --label k1024");
    ASSERT_EQ(0, gen.code) << gen.out;
    ToolRun list = Tool(kSlot + " " + Login() + "-O");
    ASSERT_EQ(0, list.code) << list.out;
    EXPECT_NE(std::string::npos, list.out.find("Private Key Object; RSA")) << list.out;
    EXPECT_NE(std::string::npos, list.out.find("Public Key Object; RSA 1024 bits")) << list.out;

    EVP_PKEY* key = PublicKey("01");
    ASSERT_NE(nullptr, key);
    EXPECT_EQ(1024, EVP_PKEY_get_bits(key));
    // 300 bytes of i * 7 + 1, truncated to a byte; for example, byte 40 is 281 & 0xFF = 25.
    std::vector<uint8_t> data(300);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    WriteFile(g_dir + "data", data);

    struct Row {
        const char* mechanism;
        const EVP_MD* md;
    };
    // Each row pairs the tool's mechanism name with the OpenSSL digest used to verify the
    // signature it produces.
    const Row rows[] = {{"SHA1-RSA-PKCS", EVP_sha1()}, {"MD5-RSA-PKCS", EVP_md5()}};
    for (const Row& row : rows) {
        // Deleting the old signature first keeps a run that wrote nothing from passing on a
        // leftover file.
        DeleteFileA((g_dir + "sig").c_str());
        ToolRun sign = Tool(kSlot + " " + Login() + "--sign -m " + row.mechanism + " --id 01 -i " + File("data") +
                        " -o " + File("sig"));
        ASSERT_EQ(0, sign.code) << row.mechanism << "\n" << sign.out;
        EXPECT_TRUE(Verifies(key, row.md, data, ReadFile(g_dir + "sig"))) << row.mechanism;
    }

    // SHA-256 through the raw mechanism over a DigestInfo made here.
    static const uint8_t kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    // The prefix followed by the 32-byte digest forms the DigestInfo. RSA-PKCS signs its input as
    // given, so the signature must verify with OpenSSL over the original data using SHA-256.
    std::vector<uint8_t> info(kSha256Prefix, kSha256Prefix + sizeof kSha256Prefix);
    unsigned char digest[32];
    unsigned int n = 0;
    ASSERT_EQ(1, EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr));
    info.insert(info.end(), digest, digest + n);
    WriteFile(g_dir + "info", info);
    ToolRun raw = Tool(kSlot + " " + Login() + "--sign -m RSA-PKCS --id 01 -i " + File("info") + " -o " + File("sig"));
    ASSERT_EQ(0, raw.code) << raw.out;
    EXPECT_TRUE(Verifies(key, EVP_sha256(), data, ReadFile(g_dir + "sig")));
    // Signing with SHA-256 hashed on the token is expected to fail, and the tool's output must
    // name CKR_MECHANISM_INVALID.
    ToolRun refused =
        Tool(kSlot + " " + Login() + "--sign -m SHA256-RSA-PKCS --id 01 -i " + File("data") + " -o " + File("sig"));
    EXPECT_NE(0, refused.code);
    EXPECT_NE(std::string::npos, refused.out.find("CKR_MECHANISM_INVALID")) << refused.out;

    // Deciphering what OpenSSL enciphered to the public key.
    const std::vector<uint8_t> secret = {'q', 'u', 'e', 's', 's', 'a', 'r', ' ', 's', 'e', 'c', 'r', 'e', 't'};
    EVP_PKEY_CTX* ectx = EVP_PKEY_CTX_new(key, nullptr);
    ASSERT_EQ(1, EVP_PKEY_encrypt_init(ectx));
    ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(ectx, RSA_PKCS1_PADDING));
    // 256 bytes is room enough for the 128-byte result of a 1024-bit key. ctLength goes in as the
    // capacity, comes back as the actual length, and trims the buffer.
    std::vector<uint8_t> ct(256);
    size_t ctLength = ct.size();
    ASSERT_EQ(1, EVP_PKEY_encrypt(ectx, ct.data(), &ctLength, secret.data(), secret.size()));
    EVP_PKEY_CTX_free(ectx);
    ct.resize(ctLength);
    WriteFile(g_dir + "ct", ct);
    ToolRun dec = Tool(kSlot + " " + Login() + "--decrypt -m RSA-PKCS --id 01 -i " + File("ct") + " -o " + File("pt"));
    ASSERT_EQ(0, dec.code) << dec.out;
    EXPECT_EQ(secret, ReadFile(g_dir + "pt"));

    // A certificate for the key, written and read back byte for byte.
    std::vector<uint8_t> cert = IssueCertificate(key);
    ASSERT_FALSE(cert.empty());
    WriteFile(g_dir + "cert.der", cert);
    ToolRun write = Tool(kSlot + " " + Login() + "--write-object " + File("cert.der") + " --type cert --id 01");
    ASSERT_EQ(0, write.code) << write.out;
    ToolRun read = Tool(kSlot + " --read-object --type cert --id 01 -o " + File("back.der"));
    ASSERT_EQ(0, read.code) << read.out;
    // The certificate must come back byte for byte, and must also parse as X.509, showing that
    // what was stored is valid DER.
    EXPECT_EQ(cert, ReadFile(g_dir + "back.der"));
    const unsigned char* p = cert.data();
    X509* parsed = d2i_X509(nullptr, &p, static_cast<long>(cert.size()));
    EXPECT_NE(nullptr, parsed);
    X509_free(parsed);
    // Freed before key is reused for the 2048-bit pair.
    EVP_PKEY_free(key);

    // A 2048-bit pair signs as well.
    gen = Tool(kSlot + " " + Login() + "--keypairgen --key-type rsa:2048 --id 02 --label k2048");
    ASSERT_EQ(0, gen.code) << gen.out;
    key = PublicKey("02");
    ASSERT_NE(nullptr, key);
    EXPECT_EQ(2048, EVP_PKEY_get_bits(key));
    ToolRun sign = Tool(kSlot + " " + Login() + "--sign -m SHA1-RSA-PKCS --id 02 -i " + File("data") + " -o " +
                    File("sig"));
    ASSERT_EQ(0, sign.code) << sign.out;
    EXPECT_TRUE(Verifies(key, EVP_sha1(), data, ReadFile(g_dir + "sig")));
    EVP_PKEY_free(key);
}

TEST_F(QuessarTool, HashesAndGivesRandomBytes) {
    NEEDS_TOOL();
    std::vector<uint8_t> data(1000, 0x5A);
    WriteFile(g_dir + "hashin", data);
    // Hashing runs without a login. The tool's SHA-1 of 1000 bytes of 0x5A must match OpenSSL's.
    ToolRun hash = Tool(kSlot + " --hash -m SHA-1 -i " + File("hashin") + " -o " + File("hash"));
    ASSERT_EQ(0, hash.code) << hash.out;
    unsigned char digest[20];
    unsigned int n = 0;
    ASSERT_EQ(1, EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha1(), nullptr));
    EXPECT_EQ(std::vector<uint8_t>(digest, digest + n), ReadFile(g_dir + "hash"));

    // Two separate 32-byte draws must each have the right length and must differ.
    ToolRun r1 = Tool(kSlot + " --generate-random 32 -o " + File("r1"));
    ToolRun r2 = Tool(kSlot + " --generate-random 32 -o " + File("r2"));
    ASSERT_EQ(0, r1.code) << r1.out;
    ASSERT_EQ(0, r2.code) << r2.out;
    std::vector<uint8_t> a = ReadFile(g_dir + "r1"), b = ReadFile(g_dir + "r2");
    EXPECT_EQ(32u, a.size());
    EXPECT_EQ(32u, b.size());
    EXPECT_NE(a, b);
}

}  // namespace
