// The XC token API's containers, RSA key pairs and certificates on Quessar
// over the stand-in token. The second view of every call is a raw PKCS#11
// listing through the module's own function list; OpenSSL is the oracle
// of every signature and cipher; certificates come from the tests'
// certification hierarchy (tests/pki), issued for the token's own key.
//
// One process, one Quessar: each test lays out a fresh token in port 0 and
// connects it again, so the library starts again with the test's settings.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <string.h>
#include <windows.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "legacy/xc/xc_api.h"
#include "tests/legacy/xc_test_util.h"
#include "tests/pki/test_pki.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The slot id on which Raw opens its sessions for port 0's token.
const CK_SLOT_ID kSlot0 = 0x700;
// A vendor-defined attribute holding one byte, the key spec. Listing prints it, and Certificate
// adds it when non-zero.
const CK_ATTRIBUTE_TYPE kKeySpec = 0x86380001;
// Key specs, which double as the key-selecting part of XC sign, verify, encrypt and decrypt flags.
// kRaw is OR'ed in for an unpadded operation, which the tests check against OpenSSL with
// RSA_NO_PADDING.
const uint32_t kExchange = 1, kSignature = 2, kRaw = 0x100;
// Kinds for XC_CreateContainer. In the tests, kDefault with no name opens DefaultKeys, or the
// first container when that is gone. With a name it opens that name.
const uint32_t kCreate = 1, kOpen = 2, kDefault = 258;

// One harness per process, built on the first call and shared by every test.
xctest::Quessar& Q() {
    static xctest::Quessar q;
    return q;
}
const xctest::Api& X() {
    return Q().api;
}

// The connected key's handle, with 0 meaning none. Restart resets it and expects 1.
XcKeyHandle g_key = 0;

// ---- Script and call log of the scripted dialog library ----

std::string ScriptFolder() {
    // Built once, so every call names the same folder.
    static const std::string folder = wintest::TempPath("xc_keys_ui") + "\\";
    return folder;
}
// Writes the dialog script and deletes calls.log, so PinDialogs counts only what happens under
// this script.
void Script(const std::string& lines) {
    std::ofstream(ScriptFolder() + "script.txt", std::ios::binary) << lines;
    DeleteFileA((ScriptFolder() + "calls.log").c_str());
}
// Counts the occurrences of entry=2 in calls.log. A missing log reads as empty and gives 0.
size_t PinDialogs() {
    std::ifstream in(ScriptFolder() + "calls.log", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    size_t n = 0;
    // Each search resumes one past the last hit.
    for (size_t at = text.find("entry=2"); at != std::string::npos; at = text.find("entry=2", at + 1)) {
        ++n;
    }
    return n;
}

// ---- Raw PKCS#11 ----

// A user session of the module's own list on port 0's slot; the login is
// the token's, so the XC session shares it.
struct Raw {
    CK_FUNCTION_LIST* f = Q().f;
    CK_SESSION_HANDLE h = 0;
    // Logs in as user. CKR_USER_ALREADY_LOGGED_IN is also accepted, because in PKCS#11 a login
    // holds for every session of the token in the process.
    Raw() {
        EXPECT_EQ(CKR_OK, f->C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
        CK_RV rv = f->C_Login(h, CKU_USER, qtest::Pin(qtest::kUserPin), qtest::kPinLength);
        EXPECT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << std::hex << rv;
    }
    ~Raw() { f->C_CloseSession(h); }

    // Returns at most 256 matches, fetched with one C_FindObjects call, and always ends the search
    // so the next Find can start one.
    std::vector<CK_OBJECT_HANDLE> Find(CK_ATTRIBUTE* t, CK_ULONG n) {
        std::vector<CK_OBJECT_HANDLE> out(256);
        CK_ULONG count = 0;
        EXPECT_EQ(CKR_OK, f->C_FindObjectsInit(h, t, n));
        EXPECT_EQ(CKR_OK, f->C_FindObjects(h, out.data(), static_cast<CK_ULONG>(out.size()), &count));
        f->C_FindObjectsFinal(h);
        out.resize(count);
        return out;
    }
    // Uses the PKCS#11 two-call pattern: first a size query with a null buffer, then the fetch. A
    // failed query or an unavailable attribute returns empty, so a missing attribute and an empty
    // value look alike.
    Bytes Get(CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE a = {type, nullptr, 0};
        if (f->C_GetAttributeValue(h, o, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
            return Bytes();
        }
        Bytes out(a.ulValueLen);
        a.pValue = out.data();
        EXPECT_EQ(CKR_OK, f->C_GetAttributeValue(h, o, &a, 1));
        return out;
    }
    // Gives 0xFFFF when the class can't be read as one CK_ULONG.
    CK_ULONG Class(CK_OBJECT_HANDLE o) {
        Bytes v = Get(o, CKA_CLASS);
        CK_ULONG c = 0xFFFF;
        if (v.size() == sizeof(c)) {
            memcpy(&c, v.data(), sizeof(c));
        }
        return c;
    }
    // Every token object: "class:label[:value of a record]:spec".
    std::multiset<std::string> Listing() {
        // Each line is class:label, plus :value for data objects, then :spec. For example, a
        // container record of "alpha" reads "0:CONTAINER:alpha:-", and a generated exchange public
        // key of "gen" reads "2:gen:1".
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE t[] = {{CKA_TOKEN, &yes, 1}};
        std::multiset<std::string> out;
        for (CK_OBJECT_HANDLE o : Find(t, 1)) {
            Bytes label = Get(o, CKA_LABEL), spec = Get(o, kKeySpec);
            std::string line = std::to_string(Class(o)) + ":" + std::string(label.begin(), label.end());
            if (Class(o) == CKO_DATA) {
                Bytes value = Get(o, CKA_VALUE);
                line += ":" + std::string(value.begin(), value.end());
            }
            // The spec is printed only when the attribute is exactly one byte; otherwise "-".
            line += ":" + (spec.size() == 1 ? std::to_string(spec[0]) : std::string("-"));
            out.insert(line);
        }
        return out;
    }
    // Takes the data objects labelled CONTAINER and strips the 12-character prefix "0:CONTAINER:".
    // It then cuts at the last colon to drop the spec, leaving the record's value:
    // "0:CONTAINER:beta:-" gives "beta".
    std::set<std::string> Records() {
        std::set<std::string> names;
        for (const std::string& l : Listing()) {
            if (l.rfind("0:CONTAINER:", 0) == 0) {
                std::string rest = l.substr(12);
                names.insert(rest.substr(0, rest.rfind(':')));
            }
        }
        return names;
    }
    // The attribute pointers must stay valid until C_CreateObject returns; the callers' locals do.
    CK_OBJECT_HANDLE Create(std::vector<CK_ATTRIBUTE> t) {
        CK_OBJECT_HANDLE o = 0;
        EXPECT_EQ(CKR_OK, f->C_CreateObject(h, t.data(), static_cast<CK_ULONG>(t.size()), &o));
        return o;
    }
    void Data(const std::string& label, const std::string& value) {
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        Create({{CKA_CLASS, &cls, sizeof(cls)},
                {CKA_TOKEN, &yes, 1},
                {CKA_LABEL, const_cast<char*>(label.data()), static_cast<CK_ULONG>(label.size())},
                {CKA_VALUE, const_cast<char*>(value.data()), static_cast<CK_ULONG>(value.size())}});
    }
    // A container record is a token data object labelled CONTAINER whose value is the container's
    // name.
    void Record(const std::string& value) { Data("CONTAINER", value); }
    // A certificate object; spec 0: without the vendor attribute.
    CK_OBJECT_HANDLE Certificate(const std::string& label, const Bytes& der, uint8_t spec) {
        // Parses the DER to copy the subject name into CKA_SUBJECT. If parsing fails, the subject
        // is empty and the object is still created.
        const unsigned char* p = der.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        unsigned char* name = nullptr;
        int n = x != nullptr ? i2d_X509_NAME(X509_get_subject_name(x), &name) : 0;
        Bytes subject(name, name + (n > 0 ? n : 0));
        OPENSSL_free(name);
        X509_free(x);
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE type = CKC_X_509;
        CK_BBOOL yes = CK_TRUE;
        std::vector<CK_ATTRIBUTE> t = {
            {CKA_CLASS, &cls, sizeof(cls)},
            {CKA_CERTIFICATE_TYPE, &type, sizeof(type)},
            {CKA_TOKEN, &yes, 1},
            {CKA_LABEL, const_cast<char*>(label.data()), static_cast<CK_ULONG>(label.size())},
            {CKA_SUBJECT, subject.data(), static_cast<CK_ULONG>(subject.size())},
            {CKA_VALUE, const_cast<uint8_t*>(der.data()), static_cast<CK_ULONG>(der.size())}};
        // &spec points at the parameter, which lives until Create returns.
        if (spec != 0) {
            t.push_back({kKeySpec, &spec, 1});
        }
        return Create(t);
    }
    // A token key pair of the module's generation under a label, as other
    // software lays one out (no vendor attribute, no CKA_ID).
    void KeyPair(const std::string& label) {
        // Uses the RSA exponent 65537 and the same label on both halves. The private half is
        // marked private and able to sign.
        CK_MECHANISM m = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY, priClass = CKO_PRIVATE_KEY;
        CK_KEY_TYPE type = CKK_RSA;
        CK_BBOOL yes = CK_TRUE;
        CK_ULONG bits = 1024;
        uint8_t exponent[] = {1, 0, 1};
        CK_ATTRIBUTE pub[] = {{CKA_CLASS, &pubClass, sizeof(pubClass)},
                              {CKA_KEY_TYPE, &type, sizeof(type)},
                              {CKA_TOKEN, &yes, 1},
                              {CKA_LABEL, const_cast<char*>(label.data()), static_cast<CK_ULONG>(label.size())},
                              {CKA_MODULUS_BITS, &bits, sizeof(bits)},
                              {CKA_PUBLIC_EXPONENT, exponent, sizeof(exponent)}};
        CK_ATTRIBUTE pri[] = {{CKA_CLASS, &priClass, sizeof(priClass)},
                              {CKA_KEY_TYPE, &type, sizeof(type)},
                              {CKA_TOKEN, &yes, 1},
                              {CKA_PRIVATE, &yes, 1},
                              {CKA_LABEL, const_cast<char*>(label.data()), static_cast<CK_ULONG>(label.size())},
                              {CKA_SIGN, &yes, 1}};
        CK_OBJECT_HANDLE pubKey = 0, priKey = 0;
        EXPECT_EQ(CKR_OK, f->C_GenerateKeyPair(h, &m, pub, 6, pri, 6, &pubKey, &priKey));
    }
    // Every object of a class labelled label takes the label to.
    void Relabel(const std::string& label, CK_OBJECT_CLASS cls, const std::string& to) {
        // Sets every object of this class and label to the new label, and expects at least one
        // match.
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)},
                            {CKA_LABEL, const_cast<char*>(label.data()), static_cast<CK_ULONG>(label.size())}};
        std::vector<CK_OBJECT_HANDLE> found = Find(t, 2);
        EXPECT_FALSE(found.empty()) << label;
        for (CK_OBJECT_HANDLE o : found) {
            CK_ATTRIBUTE a = {CKA_LABEL, const_cast<char*>(to.data()), static_cast<CK_ULONG>(to.size())};
            EXPECT_EQ(CKR_OK, f->C_SetAttributeValue(h, o, &a, 1));
        }
    }
    // Destroys every match; finding none is not checked.
    void DestroyLabelled(const std::string& label, CK_OBJECT_CLASS cls) {
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)},
                            {CKA_LABEL, const_cast<char*>(label.data()), static_cast<CK_ULONG>(label.size())}};
        for (CK_OBJECT_HANDLE o : Find(t, 2)) {
            EXPECT_EQ(CKR_OK, f->C_DestroyObject(h, o));
        }
    }
};

// ---- OpenSSL's side ----

EVP_PKEY* OpenSslKey(int bits) {
    // Keys are made once and never freed, so callers must not free them. Slot 1 holds the 2048-bit
    // key, and every other size requested shares slot 0's key, which the tests only ask for at
    // 1024.
    static EVP_PKEY* keys[2] = {nullptr, nullptr};
    EVP_PKEY*& k = keys[bits == 2048 ? 1 : 0];
    if (k == nullptr) {
        k = EVP_RSA_gen(static_cast<unsigned>(bits));
    }
    return k;
}
// For an RSA key, i2d_PublicKey writes the PKCS#1 public key; an empty result means encoding
// failed.
Bytes PublicDer(EVP_PKEY* k) {
    unsigned char* p = nullptr;
    int n = i2d_PublicKey(k, &p);
    Bytes out(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    return out;
}
Bytes PrivateDer(EVP_PKEY* k) {
    unsigned char* p = nullptr;
    int n = i2d_PrivateKey(k, &p);
    Bytes out(p, p + (n > 0 ? n : 0));
    // Clears the private key bytes before freeing them.
    OPENSSL_clear_free(p, n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}
// The caller owns the returned key and frees it; null means the bytes did not parse.
EVP_PKEY* FromPublicDer(const Bytes& der) {
    const unsigned char* p = der.data();
    return d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
}
// The private or public RSA operation with a padding: sign, verify-recover,
// encrypt or decrypt.
enum Op { kSign, kRecover, kEncrypt, kDecrypt };
// Picks the init call for the operation, sets the padding, then runs the matching call into a
// 512-byte buffer.
Bytes Rsa(EVP_PKEY* k, Op op, int padding, const Bytes& in) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k, nullptr);
    int ok = op == kSign      ? EVP_PKEY_sign_init(c)
             : op == kRecover ? EVP_PKEY_verify_recover_init(c)
             : op == kEncrypt ? EVP_PKEY_encrypt_init(c)
                              : EVP_PKEY_decrypt_init(c);
    Bytes out(512);
    size_t n = out.size();
    if (ok == 1 && EVP_PKEY_CTX_set_rsa_padding(c, padding) == 1) {
        ok = op == kSign      ? EVP_PKEY_sign(c, out.data(), &n, in.data(), in.size())
             : op == kRecover ? EVP_PKEY_verify_recover(c, out.data(), &n, in.data(), in.size())
             : op == kEncrypt ? EVP_PKEY_encrypt(c, out.data(), &n, in.data(), in.size())
                              : EVP_PKEY_decrypt(c, out.data(), &n, in.data(), in.size());
    }
    EVP_PKEY_CTX_free(c);
    // The output is cut to the written length when the call returned 1, else emptied.
    out.resize(ok == 1 ? n : 0);
    return out;
}
Bytes Random(size_t n) {
    Bytes b(n);
    EXPECT_EQ(1, RAND_bytes(b.data(), static_cast<int>(n)));
    return b;
}
// A SHA-256 DigestInfo over data.
Bytes DigestInfo(const Bytes& data) {
    // The 19-byte prefix plus the 32-byte hash gives a 51-byte DigestInfo.
    Bytes info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                  0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    Bytes h(32);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), h.data(), &n, EVP_sha256(), nullptr);
    info.insert(info.end(), h.begin(), h.end());
    return info;
}

// ---- The XC side ----

XcContainerHandle Container(const std::string& name, uint32_t expect = 0) {
    // Creates with kCreate and checks the result against expect. The handle stays 0 when creation
    // fails.
    XcContainerHandle h = 0;
    EXPECT_EQ(expect, X().XC_CreateContainer(g_key, name.c_str(), &h, kCreate)) << name;
    return h;
}
// A size query with a null buffer first, then the read into exactly that size.
Bytes ReadPublic(XcContainerHandle c, uint32_t keySpec) {
    uint32_t n = 0;
    EXPECT_EQ(0u, X().XC_ReadRSAPubKey(c, nullptr, &n, keySpec));
    Bytes out(n);
    EXPECT_EQ(0u, X().XC_ReadRSAPubKey(c, out.data(), &n, keySpec));
    out.resize(n);
    return out;
}
// The 256-byte buffer fits a 2048-bit signature. An expected failure returns empty.
Bytes Sign(XcContainerHandle c, const Bytes& data, uint32_t flags, uint32_t expect = 0) {
    Bytes out(256);
    uint32_t n = 256;
    EXPECT_EQ(expect, X().XC_RSASign(c, data.data(), static_cast<uint32_t>(data.size()), out.data(), &n, flags));
    out.resize(expect == 0 ? n : 0);
    return out;
}
// Reads a 4-byte container parameter. The 0xFFFFFFFF preset would show through if nothing were
// written. The tests read id 2 and id 2 + key spec, the latter matching the pair's size in bits.
uint32_t Param(XcContainerHandle c, uint32_t id) {
    uint32_t v = 0xFFFFFFFF, n = 4;
    EXPECT_EQ(0u, X().XC_GetContainerParam(c, id, &v, &n, 0)) << id;
    return v;
}

// Writes the log file and level first; the extra settings follow as \r\n-ended lines.
std::string Eclib(const std::string& extra) {
    return xctest::ConfigText(
        ("LOGFILE = " + wintest::TempPath("xc_keys.log") + "\r\nLOGLEVEL = 1\r\n" + extra).c_str());
}

// The user's login of the token in this process, which the XC calls that
// raise the no-prompt mode rely on.
void RawLogin() {
    // Only the constructor's C_Login matters here; the Raw's destructor closes just its own
    // session.
    Raw raw;
}

// The library started afresh with settings on a fresh token in port 0.
void Restart(const std::string& settings) {
    // Disconnects the previous key first. The tests rely on the first key handle after a restart
    // being 1.
    if (g_key != 0) {
        X().XC_DisconnectEkey(g_key);
        g_key = 0;
    }
    Q().WriteConfig(Eclib(settings));
    Q().Fresh(0);
    ASSERT_EQ(0u, X().XC_ConnectEkey(0, &g_key));
    ASSERT_EQ(1u, g_key);
}
// The same token connected again after the library's last disconnect.
void Reconnect() {
    // Connecting again rebuilds the container table from the token, which is how objects written
    // through Raw show up in TableNames.
    X().XC_DisconnectEkey(g_key);
    g_key = 0;
    ASSERT_EQ(0u, X().XC_ConnectEkey(0, &g_key));
}
// The container names of the connected key's table.
std::set<std::string> TableNames() {
    // Walks indexes 0 to 31 and stops at the first one XC_SetCurContainer refuses. Each name is
    // read as parameter 1 into a 64-byte buffer.
    std::set<std::string> names;
    for (uint32_t i = 0; i < 32; ++i) {
        XcContainerHandle h = 0;
        if (X().XC_SetCurContainer(g_key, i, &h) != 0) {
            break;
        }
        char name[64];
        uint32_t n = sizeof(name);
        EXPECT_EQ(0u, X().XC_GetContainerParam(h, 1, name, &n, 0));
        names.insert(name);
    }
    return names;
}

class XcKeys : public ::testing::Test {
protected:
    // The harness is loaded once per process, and a later call returns early. The script folder,
    // the XC_UI_SCRIPT variable and an empty script come before Load.
    static void SetUpTestSuite() {
        if (Q().dll != nullptr) {
            return;
        }
        CreateDirectoryA(ScriptFolder().c_str(), nullptr);
        SetEnvironmentVariableA("XC_UI_SCRIPT", (ScriptFolder() + "script.txt").c_str());
        Script("");
        Q().Load("xc_keys_store", xctest::ScriptedUiFolder(), Eclib(""));
        Q().Tokens(1);
        // Key pairs waiting in the stand-in, so that generation is quick.
        EXPECT_TRUE(Q().Ctl("pool 1024 8"));
        EXPECT_TRUE(Q().Ctl("pool 2048 4"));
    }
    // Every test starts on a fresh token with empty settings, logged in as user.
    void SetUp() override {
        ASSERT_NE(nullptr, Q().dll);
        Restart("");
        RawLogin();
    }
};

// ---- Containers ----

TEST_F(XcKeys, ContainersMadeOpenedAndDeletedMatchTheRawListing) {
    Raw raw;
    XcContainerHandle alpha = Container("alpha"), def = Container("DefaultKeys"), beta = Container("beta");
    EXPECT_EQ((std::set<std::string>{"alpha", "DefaultKeys", "beta"}), raw.Records());
    // Handles come in creation order, with the low 16 bits counting 1, 2, 3.
    EXPECT_EQ(0x00010001u, alpha);
    EXPECT_EQ(0x00010002u, def);
    EXPECT_EQ(0x00010003u, beta);
    struct Case {
        const char* what;
        const char* name;
        uint32_t kind;
        uint32_t result;
        XcContainerHandle handle;
    } cases[] = {
        {"open by name", "beta", kOpen, 0, beta},
        {"open the default", nullptr, kDefault, 0, def},
        {"open the default by name", "alpha", kDefault, 0, alpha},
        // Answered by the table, which holds every record's name.
        {"create a name of the table", "alpha", kCreate, kXcContainerExists, 0},
        {"create the records' own label", "CONTAINER", kCreate, kXcContainerExists, 0},
        {"open a missing name", "gamma", kOpen, kXcLockFailed, 0},
        {"no name to create", nullptr, kCreate, kXcBadArgument, 0},
        {"another kind", "alpha", 3, kXcUnsupportedOption, 0},
    };
    for (const Case& c : cases) {
        XcContainerHandle h = 0;
        EXPECT_EQ(c.result, X().XC_CreateContainer(g_key, c.name, &h, c.kind)) << c.what;
        EXPECT_EQ(c.handle, h) << c.what;
    }
    // A 63-character name is the longest accepted. Its length parameter is 64, which counts the
    // terminating NUL, and a 63-byte buffer gets kXcBufferTooSmall with the needed 64 written
    // back.
    std::string n63(63, 'n'), n64(64, 'n');
    XcContainerHandle h = 0;
    EXPECT_EQ(kXcBadArgument, X().XC_CreateContainer(g_key, n64.c_str(), &h, kCreate));
    XcContainerHandle longest = Container(n63);
    char name[64];
    uint32_t n = 0;
    EXPECT_EQ(0u, X().XC_GetContainerParam(longest, 1, nullptr, &n, 0));
    EXPECT_EQ(64u, n);
    n = 63;
    EXPECT_EQ(kXcBufferTooSmall, X().XC_GetContainerParam(longest, 1, name, &n, 0));
    EXPECT_EQ(64u, n);
    EXPECT_EQ(0u, X().XC_GetContainerParam(longest, 1, name, &n, 0));
    EXPECT_EQ(n63, std::string(name));

    // Deleting takes the record away. A second delete through the same handle finds nothing and
    // returns kXcNotConnected.
    EXPECT_EQ(0u, X().XC_DeleteContainer(def));
    EXPECT_EQ((std::set<std::string>{"alpha", "beta", n63}), raw.Records());
    EXPECT_EQ(kXcNotConnected, X().XC_DeleteContainer(def));
    EXPECT_EQ(0u, X().XC_CreateContainer(g_key, nullptr, &h, kDefault));
    EXPECT_EQ(alpha, h) << "without DefaultKeys the first container";
    // Connecting the key again keeps its table and handles.
    ASSERT_EQ(0u, X().XC_ConnectEkey(0, &g_key));
    EXPECT_EQ(0u, X().XC_CreateContainer(g_key, "beta", &h, kOpen));
    EXPECT_EQ(beta, h);
}

// Every record is labelled "CONTAINER": a container of that name, laid out
// by other software, takes only its own record and key pair with it.
TEST_F(XcKeys, DeletingAContainerNamedContainerKeepsTheOtherRecords) {
    Raw raw;
    Container("a");
    Container("b");
    raw.Record("CONTAINER");
    raw.KeyPair("CONTAINER");
    raw.KeyPair("b");
    Reconnect();
    ASSERT_EQ((std::set<std::string>{"a", "b", "CONTAINER"}), TableNames());
    XcContainerHandle h = 0;
    ASSERT_EQ(0u, X().XC_CreateContainer(g_key, "CONTAINER", &h, kOpen));
    EXPECT_EQ(0u, X().XC_DeleteContainer(h));
    EXPECT_EQ((std::set<std::string>{"a", "b"}), raw.Records());
    std::multiset<std::string> listing = raw.Listing();
    // The CONTAINER pair is gone while b's pair stays. The classes are 2 for a public and 3 for a
    // private key.
    EXPECT_EQ(0u, listing.count("2:CONTAINER:-"));
    EXPECT_EQ(0u, listing.count("3:CONTAINER:-"));
    EXPECT_EQ(1u, listing.count("2:b:-")) << "another container's key pair stays";
    EXPECT_EQ(1u, listing.count("3:b:-"));
    EXPECT_EQ((std::set<std::string>{"a", "b"}), TableNames());
    Reconnect();
    EXPECT_EQ((std::set<std::string>{"a", "b"}), TableNames());
}

// A container of other middleware marked by a data object that carries its
// name as label and value: the marker goes with it, so the name can be
// made again; a data object of its label with another value stays.
TEST_F(XcKeys, DeletingAMarkedContainerTakesItsMarkerAndFreesTheName) {
    Raw raw;
    raw.Record("marked");
    raw.Data("marked", "marked");
    raw.Data("marked", "notes");
    raw.KeyPair("marked");
    Reconnect();
    XcContainerHandle h = 0;
    ASSERT_EQ(0u, X().XC_CreateContainer(g_key, "marked", &h, kOpen));
    EXPECT_EQ(0u, X().XC_DeleteContainer(h));
    // Only the data object whose value differs from its label survives the delete.
    EXPECT_EQ((std::multiset<std::string>{"0:marked:notes:-"}), raw.Listing());
    Container("marked");
    EXPECT_EQ((std::set<std::string>{"marked"}), raw.Records());
}

// Every malformed or unknown container handle gets kXcNotConnected from parameter reads, deletion
// and generation alike, including one on key 2, which is not connected.
TEST_F(XcKeys, HandlesAreCheckedBeforeAnyTable) {
    XcContainerHandle alpha = Container("alpha");
    uint32_t v = 0, n = 4;
    struct Case {
        XcContainerHandle handle;
        uint32_t result;
    } cases[] = {{0, kXcNotConnected},          {0x00090001, kXcNotConnected},
                 {0x00010021, kXcNotConnected}, {0x00010000, kXcNotConnected},
                 {0x00010005, kXcNotConnected}, {0xFFFFFFFF, kXcNotConnected},
                 {0x00020001, kXcNotConnected}, {alpha, 0}};
    for (const Case& c : cases) {
        n = 4;
        EXPECT_EQ(c.result, X().XC_GetContainerParam(c.handle, 2, &v, &n, 0)) << std::hex << c.handle;
        if (c.result != 0) {
            EXPECT_EQ(c.result, X().XC_DeleteContainer(c.handle)) << std::hex << c.handle;
            EXPECT_EQ(c.result, X().XC_GenRSAKey(c.handle, kExchange)) << std::hex << c.handle;
        }
    }
    XcContainerHandle h = 0;
    // Key handle 9 is refused as a bad handle. Handles 0 and 2 are refused as not connected.
    EXPECT_EQ(kXcBadHandle, X().XC_CreateContainer(9, "alpha", &h, kOpen));
    EXPECT_EQ(kXcNotConnected, X().XC_CreateContainer(0, "alpha", &h, kOpen));
    EXPECT_EQ(kXcNotConnected, X().XC_CreateContainer(2, "alpha", &h, kCreate)) << "a key that is not connected";
    // Without a length pointer, the call returns kXcBufferTooSmall. Flags of 1 and parameter id 5
    // are bad arguments.
    EXPECT_EQ(kXcBufferTooSmall, X().XC_GetContainerParam(alpha, 2, &v, nullptr, 0));
    EXPECT_EQ(kXcBadArgument, X().XC_GetContainerParam(alpha, 2, &v, &n, 1));
    EXPECT_EQ(kXcBadArgument, X().XC_GetContainerParam(alpha, 5, &v, &n, 0));
}

TEST_F(XcKeys, CertificatesOnTheTokenStopCreationAndNameContainers) {
    Raw raw;
    Container("first");
    EXPECT_EQ(1u, raw.Records().size());
    Bytes der = testpki::ReadFile("user-self-signed.der");
    ASSERT_FALSE(der.empty());
    raw.Certificate("FromCert", der, 0);
    // A certificate object on the token blocks creation, and no record is written.
    Container("second", kXcTokenHasCertificate);
    EXPECT_EQ((std::set<std::string>{"first"}), raw.Records()) << "nothing written";
    // A record or a label too long for the table is skipped, never cut.
    raw.Record(std::string(64, 'L'));
    raw.Certificate(std::string(64, 'C'), der, 0);
    raw.Certificate(std::string(100, 'D'), der, 0);
    Reconnect();
    std::set<std::string> names;
    for (uint32_t i = 0; i < 32; ++i) {
        XcContainerHandle h = 0;
        if (X().XC_SetCurContainer(g_key, i, &h) != 0) {
            break;
        }
        char name[64];
        uint32_t n = sizeof(name);
        ASSERT_EQ(0u, X().XC_GetContainerParam(h, 1, name, &n, 0));
        names.insert(name);
    }
    // After reconnecting, the certificate's label becomes a container name. Labels and records of
    // 64 or 100 characters are left out, as the name limit is 63.
    EXPECT_EQ((std::set<std::string>{"first", "FromCert"}), names);
    XcContainerHandle h = 0;
    EXPECT_EQ(0u, X().XC_CreateContainer(g_key, "FromCert", &h, kOpen));
    // A signature certificate alone: its flag and its key pair's.
    EXPECT_EQ(0u, Param(h, 2));
    raw.DestroyLabelled("FromCert", CKO_CERTIFICATE);
    raw.Certificate("FromCert", der, kSignature);
    EXPECT_EQ(10u, Param(h, 2));
    raw.DestroyLabelled("FromCert", CKO_CERTIFICATE);
    raw.Certificate("FromCert", der, kExchange);
    EXPECT_EQ(5u, Param(h, 2));
}

// After the first five of seven containers are deleted, index 0 gives the sixth and index 1 the
// seventh. Indexes count used entries only, so 2 and 32 fail.
TEST_F(XcKeys, IndexZeroTakesTheFirstUsedEntry) {
    std::vector<XcContainerHandle> handles;
    for (int i = 0; i < 7; ++i) {
        handles.push_back(Container("c" + std::to_string(i)));
    }
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(0u, X().XC_DeleteContainer(handles[i]));
    }
    struct Case {
        uint32_t index;
        uint32_t result;
        XcContainerHandle handle;
    } cases[] = {{0, 0, 0x00010006}, {1, 0, 0x00010007}, {2, kXcLockFailed, 0}, {32, kXcLockFailed, 0}};
    for (const Case& c : cases) {
        XcContainerHandle h = 0;
        EXPECT_EQ(c.result, X().XC_SetCurContainer(g_key, c.index, &h)) << c.index;
        EXPECT_EQ(c.handle, h) << c.index;
    }
    XcContainerHandle h = 0;
    EXPECT_EQ(kXcBadHandle, X().XC_SetCurContainer(9, 0, &h));
    EXPECT_EQ(kXcBadArgument, X().XC_SetCurContainer(g_key, 0, nullptr));
}

TEST_F(XcKeys, AFullTokenLeavesTheTableUnchanged) {
    Raw raw;
    XcContainerHandle kept = Container("kept");
    EVP_PKEY* key = OpenSslKey(1024);
    Bytes pub = PublicDer(key), pri = PrivateDer(key);
    // The room one public key takes on the token.
    auto freeMemory = [] {
        // Reads key parameter 2, which this test treats as free room.
        uint32_t v = 0, n = 4;
        EXPECT_EQ(0u, X().XC_GetEkeyParam(g_key, 2, &v, &n, 0));
        return v;
    };
    const uint32_t capacity = 64000;
    ASSERT_TRUE(dvsim::SetCapacity(Q().store, 0, capacity));
    uint32_t room = freeMemory();
    ASSERT_EQ(0u, X().XC_WriteRSAKey(kept, pub.data(), static_cast<uint32_t>(pub.size()), nullptr, 0, kExchange));
    // The drop in free room across one public-key import is that key's size on the token.
    uint32_t publicRoom = room - freeMemory();
    raw.DestroyLabelled("kept", CKO_PUBLIC_KEY);
    room = freeMemory();
    std::multiset<std::string> before = raw.Listing();
    // With capacity 0, even a container record cannot be written, so creation fails with
    // kXcTokenFull.
    ASSERT_TRUE(dvsim::SetCapacity(Q().store, 0, 0));
    Container("more", kXcTokenFull);
    // Room for the public key and not for the private one: an import that
    // finds no room for its second half leaves no first half behind.
    ASSERT_TRUE(dvsim::SetCapacity(Q().store, 0, capacity - room + publicRoom + 8));
    EXPECT_EQ(kXcTokenFull, X().XC_WriteRSAKey(kept, pub.data(), static_cast<uint32_t>(pub.size()), pri.data(),
                                               static_cast<uint32_t>(pri.size()), kExchange));
    // The failed import left no public key behind.
    EXPECT_EQ(before, raw.Listing());
    ASSERT_TRUE(dvsim::SetCapacity(Q().store, 0, capacity));
    EXPECT_EQ((std::set<std::string>{"kept"}), raw.Records());
    XcContainerHandle h = 0;
    // The refused "more" was never recorded, and index 1 finds nothing beyond "kept".
    EXPECT_EQ(kXcLockFailed, X().XC_CreateContainer(g_key, "more", &h, kOpen));
    EXPECT_EQ(kXcLockFailed, X().XC_SetCurContainer(g_key, 1, &h));
}

// ---- RSA ----

TEST_F(XcKeys, GeneratedPairsSignWhatOpenSslVerifies) {
    // The type with 0x8000000 set is expected to give 2048 bits, and the plain one 1024.
    struct Case {
        uint32_t type;
        uint32_t keySpec;
        uint32_t bits;
    } cases[] = {{kExchange, kExchange, 1024}, {0x8000000 | kSignature, kSignature, 2048}};
    XcContainerHandle c = Container("gen");
    Raw raw;
    for (const Case& k : cases) {
        ASSERT_EQ(0u, X().XC_GenRSAKey(c, k.type)) << k.bits;
        EXPECT_EQ(k.bits, Param(c, 2 + k.keySpec)) << k.bits;
        Bytes pub = ReadPublic(c, k.keySpec);
        EVP_PKEY* key = FromPublicDer(pub);
        ASSERT_NE(nullptr, key) << k.bits;
        EXPECT_EQ(static_cast<int>(k.bits), EVP_PKEY_get_bits(key));
        Bytes info = DigestInfo(Random(100));
        Bytes sig = Sign(c, info, k.keySpec);
        EXPECT_EQ(info, Rsa(key, kRecover, RSA_PKCS1_PADDING, sig)) << k.bits;
        Bytes block = Random(k.bits / 8);
        // A zero top byte keeps the raw block below the modulus, as an unpadded RSA input must be.
        block[0] = 0;
        Bytes raw1 = Sign(c, block, kRaw | k.keySpec);
        EXPECT_EQ(block, Rsa(key, kRecover, RSA_NO_PADDING, raw1)) << k.bits;
        EXPECT_EQ(0u, X().XC_RSAVerify(c, info.data(), static_cast<uint32_t>(info.size()), sig.data(),
                                       static_cast<uint32_t>(sig.size()), k.keySpec));
        EVP_PKEY_free(key);
    }
    // Read after both pairs are generated.
    EXPECT_EQ(3u, Param(c, 2));
    // Both pairs carry the container's name, id and key spec.
    std::multiset<std::string> listing = raw.Listing();
    EXPECT_EQ(1u, listing.count("2:gen:1"));
    EXPECT_EQ(1u, listing.count("3:gen:1"));
    EXPECT_EQ(1u, listing.count("2:gen:2"));
    EXPECT_EQ(1u, listing.count("3:gen:2"));
}

// PKCS#1 v1.5 signing is deterministic, so the token's signature must equal OpenSSL's byte for
// byte.
TEST_F(XcKeys, ImportedKeysSignAndDecryptLikeOpenSsl) {
    XcContainerHandle c = Container("imported");
    struct Case {
        int bits;
        uint32_t keySpec;
    } cases[] = {{1024, kExchange}, {2048, kSignature}};
    for (const Case& k : cases) {
        EVP_PKEY* key = OpenSslKey(k.bits);
        Bytes pub = PublicDer(key), pri = PrivateDer(key);
        ASSERT_EQ(0u, X().XC_WriteRSAKey(c, pub.data(), static_cast<uint32_t>(pub.size()), pri.data(),
                                         static_cast<uint32_t>(pri.size()), k.keySpec))
            << k.bits;
        EXPECT_EQ(pub, ReadPublic(c, k.keySpec));
        EXPECT_EQ(static_cast<uint32_t>(k.bits), Param(c, 2 + k.keySpec));
        Bytes info = DigestInfo(Random(33));
        EXPECT_EQ(Rsa(key, kSign, RSA_PKCS1_PADDING, info), Sign(c, info, k.keySpec)) << k.bits;
        // An OpenSSL signature verifies; a changed one does not.
        Bytes sig = Rsa(key, kSign, RSA_PKCS1_PADDING, info);
        EXPECT_EQ(0u, X().XC_RSAVerify(c, info.data(), static_cast<uint32_t>(info.size()), sig.data(),
                                       static_cast<uint32_t>(sig.size()), k.keySpec));
        sig[5] ^= 1;
        // Flipping one bit of the signature makes verification fail with code 42.
        EXPECT_EQ(42u, X().XC_RSAVerify(c, info.data(), static_cast<uint32_t>(info.size()), sig.data(),
                                        static_cast<uint32_t>(sig.size()), k.keySpec));
        // OpenSSL's encryption decrypts; the token's encryption OpenSSL decrypts.
        Bytes secret = Random(48);
        Bytes enc = Rsa(key, kEncrypt, RSA_PKCS1_PADDING, secret);
        Bytes plain(256);
        uint32_t n = 256;
        ASSERT_EQ(0u, X().XC_RSADecrypt(c, enc.data(), static_cast<uint32_t>(enc.size()), plain.data(), &n, k.keySpec));
        plain.resize(n);
        EXPECT_EQ(secret, plain) << k.bits;
        Bytes cipher(256);
        n = 256;
        ASSERT_EQ(0u, X().XC_RSAEncrypt(c, secret.data(), static_cast<uint32_t>(secret.size()), cipher.data(), &n,
                                        k.keySpec));
        cipher.resize(n);
        // The cipher text is always the modulus size: 128 bytes for 1024 bits, 256 for 2048.
        EXPECT_EQ(static_cast<uint32_t>(k.bits / 8), n);
        EXPECT_EQ(secret, Rsa(key, kDecrypt, RSA_PKCS1_PADDING, cipher)) << k.bits;
    }
}

// After each refused import, the listing matches the one before, and the imported pair still
// signs.
TEST_F(XcKeys, ABadBlobLosesNothing) {
    XcContainerHandle c = Container("kept");
    EVP_PKEY* key = OpenSslKey(1024);
    Bytes pub = PublicDer(key), pri = PrivateDer(key);
    ASSERT_EQ(0u, X().XC_WriteRSAKey(c, pub.data(), static_cast<uint32_t>(pub.size()), pri.data(),
                                     static_cast<uint32_t>(pri.size()), kExchange));
    Raw raw;
    std::multiset<std::string> before = raw.Listing();
    Bytes pub2048 = PublicDer(OpenSslKey(2048)), pri2048 = PrivateDer(OpenSslKey(2048));
    EVP_PKEY* small = EVP_RSA_gen(512);
    Bytes pub512 = PublicDer(small), pri512 = PrivateDer(small);
    EVP_PKEY_free(small);
    // One byte short of the valid private encoding.
    Bytes truncated(pri.begin(), pri.end() - 1);
    Bytes exponent4 = {0x30, 0x81, 0x89, 0x02, 0x81, 0x81, 0x00};
    exponent4.insert(exponent4.end(), pub.end() - 128 - 5, pub.end() - 5);
    exponent4.insert(exponent4.end(), {0x02, 0x04, 0x01, 0x00, 0x00, 0x01});
    exponent4[2] = static_cast<uint8_t>(exponent4.size() - 3);
    struct Case {
        const char* what;
        Bytes pub, pri;
        uint32_t result;
    } cases[] = {
        {"public blob truncated", Bytes(pub.begin(), pub.end() - 1), pri, 51},
        {"private blob truncated", pub, truncated, 52},
        {"private blob with a byte after it", pub,
         [&] {
             Bytes b = pri;
             b.push_back(0);
             return b;
         }(),
         52},
        {"pair of two keys", pub, pri2048, 52},
        {"512 bits", pub512, pri512, kXcKeySizeRange},
        {"exponent of 4 bytes", exponent4, Bytes(), kXcFailed},
    };
    // Every case imports into the exchange slot.
    for (const Case& k : cases) {
        EXPECT_EQ(k.result, X().XC_WriteRSAKey(c, k.pub.data(), static_cast<uint32_t>(k.pub.size()), k.pri.data(),
                                               static_cast<uint32_t>(k.pri.size()), kExchange))
            << k.what;
        EXPECT_EQ(before, raw.Listing()) << k.what;
    }
    Bytes info = DigestInfo(Random(10));
    EXPECT_EQ(Rsa(key, kSign, RSA_PKCS1_PADDING, info), Sign(c, info, kExchange)) << "the pair still signs";
    // A good pair replaces the old one.
    ASSERT_EQ(0u, X().XC_WriteRSAKey(c, pub2048.data(), static_cast<uint32_t>(pub2048.size()), pri2048.data(),
                                     static_cast<uint32_t>(pri2048.size()), kExchange));
    EXPECT_EQ(pub2048, ReadPublic(c, kExchange));
    // The 2048-bit pair replaces the old one instead of adding to it, so the listing keeps the
    // same labels and specs.
    EXPECT_EQ(before, raw.Listing()) << "one pair of the same labels";
}

TEST_F(XcKeys, SizeRulesFollowTheKey) {
    XcContainerHandle c = Container("sizes");
    for (int bits : {1024, 2048}) {
        EVP_PKEY* key = OpenSslKey(bits);
        Bytes pub = PublicDer(key), pri = PrivateDer(key);
        ASSERT_EQ(0u, X().XC_WriteRSAKey(c, pub.data(), static_cast<uint32_t>(pub.size()), pri.data(),
                                         static_cast<uint32_t>(pri.size()), kExchange));
        // k is the modulus size in bytes: 128 for 1024 bits, 256 for 2048.
        uint32_t k = static_cast<uint32_t>(bits / 8);
        struct Case {
            const char* what;
            uint32_t data, buffer, flags, result, length;
        } cases[] = {
            {"PKCS#1 at the limit", k - 11, k, kExchange, 0, k},
            {"PKCS#1 above it", k - 10, k, kExchange, 9, 0},
            {"a buffer one short", k - 11, k - 1, kExchange, 14, k},
            {"raw of the key's size", k, k, kRaw | kExchange, 0, k},
            {"raw one short", k - 1, k, kRaw | kExchange, 9, 0},
            {"flags 512", 20, k, 512 | kExchange, 6, 0},
        };
        for (const Case& s : cases) {
            Bytes data = Random(s.data), out(k);
            // Keeps the raw cases below the modulus.
            data[0] = 0;
            uint32_t n = s.buffer;
            EXPECT_EQ(s.result, X().XC_RSASign(c, data.data(), s.data, out.data(), &n, s.flags))
                << bits << " " << s.what;
            if (s.length != 0) {
                EXPECT_EQ(s.length, n) << bits << " " << s.what;
            }
        }
        // A size query with no output buffer returns k.
        uint32_t n = 0;
        Bytes data = Random(20);
        EXPECT_EQ(0u, X().XC_RSASign(c, data.data(), 20, nullptr, &n, kExchange));
        EXPECT_EQ(k, n);
        Bytes sig(k - 1), out(k);
        EXPECT_EQ(9u, X().XC_RSAVerify(c, data.data(), 20, sig.data(), k - 1, kExchange));
        EXPECT_EQ(7u, X().XC_RSAVerify(c, data.data(), 20, sig.data(), k, 512 | kExchange));
        // Too little room for the cipher text is a size error, buffer or none.
        for (uint8_t* to : {out.data(), static_cast<uint8_t*>(nullptr)}) {
            // Whether there is a buffer or none, too small a length is refused and k is written
            // back.
            n = k - 1;
            EXPECT_EQ(9u, X().XC_RSAEncrypt(c, data.data(), 20, to, &n, kExchange));
            EXPECT_EQ(k, n);
        }
        n = k;
        EXPECT_EQ(0u, X().XC_RSAEncrypt(c, data.data(), 20, nullptr, &n, kExchange));
        EXPECT_EQ(k, n);
        n = k;
        EXPECT_EQ(9u, X().XC_RSADecrypt(c, out.data(), k - 1, out.data(), &n, kExchange));
    }
    Bytes data(20);
    uint32_t n = 256;
    Bytes out(256);
    // This container never received a signature pair, so signing with that spec fails with 40.
    EXPECT_EQ(40u, X().XC_RSASign(c, data.data(), 20, out.data(), &n, kSignature)) << "no signature key";
}

TEST_F(XcKeys, OverwriteOnlyWhenTheSettingSaysSo) {
    XcContainerHandle c = Container("twice");
    ASSERT_EQ(0u, X().XC_GenRSAKey(c, kExchange));
    Bytes first = ReadPublic(c, kExchange);
    // Without the setting, a second generation is refused and the first public key stays.
    EXPECT_EQ(kXcKeyPairExists, X().XC_GenRSAKey(c, kExchange));
    EXPECT_EQ(first, ReadPublic(c, kExchange));
    uint32_t n = 0;
    EXPECT_EQ(kXcFailed, X().XC_ReadRSAPubKey(c, nullptr, &n, kSignature)) << "a public key of the other spec only";
    EXPECT_EQ(kXcBadArgument, X().XC_GenRSAKey(c, 3));
    EXPECT_EQ(kXcBadArgument, X().XC_GenRSAKey(c, 0x1000001));
    // After a restart with the overwrite setting, a second generation replaces the pair. The
    // listing still holds one exchange public key labelled "twice".
    Restart("OVERWRITE_KEYPAIR = 1\r\n");
    RawLogin();
    c = Container("twice");
    ASSERT_EQ(0u, X().XC_GenRSAKey(c, kExchange));
    first = ReadPublic(c, kExchange);
    ASSERT_EQ(0u, X().XC_GenRSAKey(c, kExchange));
    EXPECT_NE(first, ReadPublic(c, kExchange));
    Raw raw;
    EXPECT_EQ(1u, raw.Listing().count("2:twice:1"));
}

TEST_F(XcKeys, EverySignatureAsksForThePinWhenTheSettingSaysSo) {
    Restart("VERIFY_WHEN_RSASIGN = 1\r\n");
    RawLogin();
    XcContainerHandle c = Container("asked");
    ASSERT_EQ(0u, X().XC_GenRSAKey(c, kExchange));
    EVP_PKEY* key = FromPublicDer(ReadPublic(c, kExchange));
    ASSERT_NE(nullptr, key);
    Bytes info = DigestInfo(Random(5));
    std::string pin(reinterpret_cast<const char*>(qtest::kUserPin), qtest::kPinLength);
    // Three scripted PIN answers, for two signatures and one decryption.
    Script("pin " + pin + "\npin " + pin + "\npin " + pin + "\n");
    Sign(c, info, kExchange);
    Sign(c, info, kExchange);
    // A decryption asks too.
    Bytes secret = Random(16), enc = Rsa(key, kEncrypt, RSA_PKCS1_PADDING, secret), plain(128);
    uint32_t n = 128;
    EXPECT_EQ(0u, X().XC_RSADecrypt(c, enc.data(), static_cast<uint32_t>(enc.size()), plain.data(), &n, kExchange));
    EXPECT_EQ(secret, Bytes(plain.begin(), plain.begin() + n));
    // One dialog per signature and one for the decryption.
    EXPECT_EQ(3u, PinDialogs());
    // The new script also clears the log. Cancelling makes the signature fail with kXcPinFailed
    // after one dialog.
    Script("cancel\n");
    Sign(c, info, kExchange, kXcPinFailed);
    EXPECT_EQ(1u, PinDialogs());
    EVP_PKEY_free(key);
}

// A container made here whose key objects carry another label, as other
// middleware writes them: the pair is the certificate's.
TEST_F(XcKeys, ThePairIsFoundThroughTheCertificateModulus) {
    Restart("FINDRSAKEYBYMODULUS = 1\r\n");
    RawLogin();
    Raw raw;
    XcContainerHandle c = Container("holder");
    ASSERT_EQ(0u, X().XC_GenRSAKey(c, kExchange));
    Bytes pub = ReadPublic(c, kExchange);
    Bytes cert = testpki::IssueUserCert(pub);
    ASSERT_FALSE(cert.empty());
    ASSERT_EQ(0u, X().XC_WriteCert(c, cert.data(), static_cast<uint32_t>(cert.size()), kExchange));
    // After relabelling, no key object carries the container's name. Signing and decrypting still
    // find the pair through the certificate's modulus.
    raw.Relabel("holder", CKO_PUBLIC_KEY, "elsewhere");
    raw.Relabel("holder", CKO_PRIVATE_KEY, "elsewhere");
    EXPECT_EQ((std::set<std::string>{"holder"}), raw.Records()) << "the record stays";
    EVP_PKEY* key = FromPublicDer(pub);
    ASSERT_NE(nullptr, key);
    Bytes info = DigestInfo(Random(7));
    Bytes sig = Sign(c, info, kExchange);
    EXPECT_EQ(info, Rsa(key, kRecover, RSA_PKCS1_PADDING, sig));
    Bytes secret = Random(24), enc = Rsa(key, kEncrypt, RSA_PKCS1_PADDING, secret), plain(256);
    uint32_t n = 256;
    EXPECT_EQ(0u, X().XC_RSADecrypt(c, enc.data(), static_cast<uint32_t>(enc.size()), plain.data(), &n, kExchange));
    EXPECT_EQ(secret, Bytes(plain.begin(), plain.begin() + n));
    EVP_PKEY_free(key);
    // The public key read after relabelling comes from the certificate.
    EXPECT_EQ(pub, ReadPublic(c, kExchange)) << "from the certificate";
}

// With the setting on, a pair generated here is used before its
// certificate exists (an enrolment signs its request with it): without a
// certificate the pair is the one the container's name labels.
TEST_F(XcKeys, ANewPairSignsAndDecryptsBeforeItsCertificate) {
    // With the setting on and no certificate yet, the pair is found by its label.
    Restart("FINDRSAKEYBYMODULUS = 1\r\n");
    RawLogin();
    XcContainerHandle c = Container("enrolling");
    ASSERT_EQ(0u, X().XC_GenRSAKey(c, kExchange));
    EVP_PKEY* key = FromPublicDer(ReadPublic(c, kExchange));
    ASSERT_NE(nullptr, key);
    Bytes info = DigestInfo(Random(9));
    Bytes sig = Sign(c, info, kExchange);
    EXPECT_EQ(info, Rsa(key, kRecover, RSA_PKCS1_PADDING, sig));
    EXPECT_EQ(0u, X().XC_RSAVerify(c, info.data(), static_cast<uint32_t>(info.size()), sig.data(),
                                   static_cast<uint32_t>(sig.size()), kExchange));
    Bytes secret = Random(20), enc = Rsa(key, kEncrypt, RSA_PKCS1_PADDING, secret), plain(256);
    uint32_t n = 256;
    EXPECT_EQ(0u, X().XC_RSADecrypt(c, enc.data(), static_cast<uint32_t>(enc.size()), plain.data(), &n, kExchange));
    EXPECT_EQ(secret, Bytes(plain.begin(), plain.begin() + n));
    EVP_PKEY_free(key);
}

// ---- Certificates ----

TEST_F(XcKeys, CertificatesRoundTripWithTheirAttributes) {
    Raw raw;
    XcContainerHandle c = Container("certs");
    ASSERT_EQ(0u, X().XC_GenRSAKey(c, kExchange));
    ASSERT_EQ(0u, X().XC_GenRSAKey(c, kSignature));
    struct Case {
        uint32_t keySpec;
        const char* unit;
        long serial;
    } cases[] = {{kExchange, "Exchange Unit", 0x51}, {kSignature, "Signing Unit", 0x7A0B0C0D}};
    // Indexed by key spec 1 and 2; entry 0 is unused.
    Bytes written[3];
    for (const Case& k : cases) {
        testpki::UserCert what;
        what.unit = k.unit;
        what.serial = k.serial;
        Bytes der = testpki::IssueUserCert(ReadPublic(c, k.keySpec), what);
        ASSERT_FALSE(der.empty());
        ASSERT_EQ(0u, X().XC_WriteCert(c, der.data(), static_cast<uint32_t>(der.size()), k.keySpec)) << k.keySpec;
        written[k.keySpec] = der;
        // The object's attributes are OpenSSL's encodings.
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        uint8_t spec = static_cast<uint8_t>(k.keySpec);
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)}, {kKeySpec, &spec, 1}};
        std::vector<CK_OBJECT_HANDLE> found = raw.Find(t, 2);
        ASSERT_EQ(1u, found.size());
        const unsigned char* p = der.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        unsigned char* enc = nullptr;
        int n = i2d_ASN1_INTEGER(X509_get0_serialNumber(x), &enc);
        EXPECT_EQ(Bytes(enc, enc + n), raw.Get(found[0], CKA_SERIAL_NUMBER));
        OPENSSL_free(enc);
        enc = nullptr;
        n = i2d_X509_NAME(X509_get_issuer_name(x), &enc);
        EXPECT_EQ(Bytes(enc, enc + n), raw.Get(found[0], CKA_ISSUER));
        OPENSSL_free(enc);
        enc = nullptr;
        n = i2d_X509_NAME(X509_get_subject_name(x), &enc);
        EXPECT_EQ(Bytes(enc, enc + n), raw.Get(found[0], CKA_SUBJECT));
        OPENSSL_free(enc);
        X509_free(x);
        // CKA_ID is the container name followed by the spec digit, for example "certs1".
        std::string id = "certs" + std::to_string(k.keySpec);
        EXPECT_EQ(Bytes(id.begin(), id.end()), raw.Get(found[0], CKA_ID));
        EXPECT_EQ(der, raw.Get(found[0], CKA_VALUE));
    }
    struct Read {
        uint32_t kind;
        Bytes expect;
    } reads[] = {{1, written[1]}, {2, written[2]}, {3, written[1]}};
    for (const Read& r : reads) {
        uint32_t n = 0;
        ASSERT_EQ(0u, X().XC_ReadCert(c, nullptr, &n, r.kind));
        Bytes out(n);
        // A buffer one byte short gets kXcBufferTooSmall, and the full length is written back.
        uint32_t shortLength = n - 1;
        EXPECT_EQ(kXcBufferTooSmall, X().XC_ReadCert(c, out.data(), &shortLength, r.kind));
        EXPECT_EQ(n, shortLength);
        ASSERT_EQ(0u, X().XC_ReadCert(c, out.data(), &n, r.kind));
        // Kind 3 may return either certificate.
        if (r.kind == 3) {
            EXPECT_TRUE(out == written[1] || out == written[2]);
        } else {
            EXPECT_EQ(r.expect, out) << r.kind;
        }
    }
    EXPECT_EQ(15u, Param(c, 2));
    uint32_t n = 0;
    // Kind 4 is a bad argument. Container handle 0x00010009 gets kXcBadHandle from XC_ReadCert.
    EXPECT_EQ(kXcBadArgument, X().XC_ReadCert(c, nullptr, &n, 4));
    EXPECT_EQ(kXcBadHandle, X().XC_ReadCert(0x00010009, nullptr, &n, 1));
    // The public key comes from the certificate when the key object is gone.
    Bytes pub = ReadPublic(c, kExchange);
    raw.DestroyLabelled("certs", CKO_PUBLIC_KEY);
    EXPECT_EQ(pub, ReadPublic(c, kExchange));
}

TEST_F(XcKeys, OneCertificateUnlessDirectlyAfterThisProcesssFirst) {
    // Held by pointer so its session can be closed before Restart lays out a fresh token.
    auto raw = std::make_unique<Raw>();
    XcContainerHandle c = Container("rules");
    ASSERT_EQ(0u, X().XC_GenRSAKey(c, kExchange));
    Bytes pub = ReadPublic(c, kExchange);
    Bytes self = testpki::ReadFile("user-self-signed.der");
    Bytes expired = testpki::ReadFile("user-expired.der");
    ASSERT_FALSE(self.empty());
    ASSERT_FALSE(expired.empty());
    // A self-signed certificate is refused. Malformed DER gives 8, a zero length 9, and kind 3 a
    // bad argument.
    EXPECT_EQ(kXcWriteCertFailed, X().XC_WriteCert(c, self.data(), static_cast<uint32_t>(self.size()), kExchange));
    Bytes garbage = {0x30, 0x03, 0x02, 0x01, 0x01};
    EXPECT_EQ(8u, X().XC_WriteCert(c, garbage.data(), static_cast<uint32_t>(garbage.size()), kExchange));
    EXPECT_EQ(9u, X().XC_WriteCert(c, garbage.data(), 0, kExchange));
    EXPECT_EQ(kXcBadArgument, X().XC_WriteCert(c, garbage.data(), 5, 3));
    // No refused write left a certificate object behind.
    EXPECT_EQ(0u, raw->Listing().count("1:rules:1"));
    // The first certificate of the token, then one more directly after it
    // (the system is Vista or later), then no third.
    Bytes first = testpki::IssueUserCert(pub);
    ASSERT_EQ(0u, X().XC_WriteCert(c, first.data(), static_cast<uint32_t>(first.size()), kExchange));
    ASSERT_EQ(0u, X().XC_WriteCert(c, expired.data(), static_cast<uint32_t>(expired.size()), kSignature))
        << "validity is not the API's concern";
    testpki::UserCert again;
    again.serial = 0x2002;
    Bytes third = testpki::IssueUserCert(pub, again);
    EXPECT_EQ(kXcTokenHasCertificate,
              X().XC_WriteCert(c, third.data(), static_cast<uint32_t>(third.size()), kExchange));
    EXPECT_EQ(1u, raw->Listing().count("1:rules:1"));
    EXPECT_EQ(1u, raw->Listing().count("1:rules:2"));
    // A certificate another client wrote first counts as the token's.
    raw.reset();
    // This Raw takes over the login on the fresh token, and its certificate is written before any
    // XC certificate.
    Restart("");
    RawLogin();
    Raw fresh;
    c = Container("rules");
    // A certificate written by another client first counts as the token's, so the XC write is
    // refused.
    fresh.Certificate("other", first, 0);
    EXPECT_EQ(kXcTokenHasCertificate,
              X().XC_WriteCert(c, first.data(), static_cast<uint32_t>(first.size()), kExchange));
}

}  // namespace
