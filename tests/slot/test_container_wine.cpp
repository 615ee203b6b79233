// The container layer and the session-key contexts on Windows against the
// virtual token, through the HID shim: on a freshly personalised token,
// key pairs generated for RSA-1024, RSA-2048 and SM2 sign with every
// supported hash, a test CA made with OpenSSL certifies them, OpenSSL
// verifies every signature against the key read back and against the
// certificate; raw encryption both ways; an envelope import of an OpenSSL
// key; deleting leaves no orphan on the card; session keys on both paths.
// No trace carries key material. Needs a running vtokend (VTOKEN_ADDR).
#include <gtest/gtest.h>

#include <windows.h>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "libs/config/builtin_keys.h"
#include "libs/alg/alg_lib.h"
#include "ii/slot/token/container.h"
#include "ii/slot/device/dev_lock.h"
#include "tests/slot/slot_test_util.h"
#include "ii/slot/device/hid_platform.h"
#include "ii/slot/device/hid_transport.h"
#include "ii/slot/device/secure_channel.h"
#include "ii/slot/card/session_key.h"
#include "ii/slot/device/slot_device.h"
#include "ii/slot/device/slot_sharemem.h"
#include "libs/oslayer/slot_trace.h"
#include "ii/slot/token/token_image.h"
#include "ii/slot/token/token_layer.h"
#include "tests/vtoken/card_profile.h"
#include "tests/vtoken/core/vt_crypto.h"
#include "tests/vtoken/oracle.h"
#include "tests/vtoken/shim/hid_shim.h"
#include "tests/vtoken/shim/shim_test.h"

namespace {

using vtoken::Bytes;

// Global gtest environment whose TearDown runs once after every test. It finalises the algorithm
// library only when something initialised it, so a run where no test reached the library never
// calls AlgLibFinal.
class StopServicesAtEnd : public ::testing::Environment {
public:
    void TearDown() override {
        if (AlgLibIsInitialised()) {
            AlgLibFinal();
        }
    }
};
::testing::Environment* const g_stop_services = ::testing::AddGlobalTestEnvironment(new StopServicesAtEnd);

// Every trace text observed during the current test, in order. StartToken clears it and installs
// Observe, and TearDown removes the observer, so the list holds one test's traces only.
std::vector<std::string> g_traces;
// Copies the text into a std::string, so the list does not depend on the caller's buffer after the
// call returns.
void Observe(const char* text) { g_traces.push_back(text); }

using slottest::Hex;
// Reports whether the secret's hex form appears in any collected trace. Each trace is upper-cased
// on a copy before the search, so a trace containing "ab01" matches a Hex result of "AB01". The
// secret's own hex string is not case-folded.
bool Traced(const Bytes& secret) {
    std::string h = Hex(secret);
    // Taken by value so the upper-casing never alters g_traces itself.
    for (std::string t : g_traces) {
        std::transform(t.begin(), t.end(), t.begin(), ::toupper);
        if (t.find(h) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A test CA (RSA-2048) that certifies public keys given as OpenSSL keys.
struct TestCa {
    // A fresh 2048-bit CA key is generated for each TestCa and freed by the destructor.
    EVP_PKEY* key = EVP_RSA_gen(2048);
    ~TestCa() { EVP_PKEY_free(key); }
    // Builds a v3 certificate (the version field holds 2) with serial 7. It is valid from now for
    // 3600 seconds, carries the given subject CN and issuer CN "Test CA", and is signed with
    // SHA-256 under the CA key. Returns the DER, or an empty vector when signing fails; the caller
    // asserts it is not empty.
    Bytes Issue(EVP_PKEY* subject_key, const char* cn) {
        X509* x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600);
        X509_NAME* subject = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
        X509_NAME* issuer = X509_get_issuer_name(x);
        X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test CA"), -1,
                                   -1, 0);
        X509_set_pubkey(x, subject_key);
        Bytes der;
        if (X509_sign(x, key, EVP_sha256()) > 0) {
            unsigned char* p = nullptr;
            int n = i2d_X509(x, &p);
            // A non-positive length from i2d_X509 yields an empty range instead of a negative one.
            der.assign(p, p + (n > 0 ? n : 0));
            OPENSSL_free(p);
        }
        X509_free(x);
        return der;
    }
};

// Turns a parameter builder into a public-only EVP_PKEY of the named type, and frees the builder
// itself. The result stays nullptr when the import does not succeed, which callers check with
// ASSERT_NE.
EVP_PKEY* FromData(const char* type, OSSL_PARAM_BLD* b) {
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(b);
    return key;
}
// Converts big-endian modulus and exponent bytes to BIGNUMs. The builder refers to them until
// OSSL_PARAM_BLD_to_param runs inside FromData, so they are freed only after FromData returns.
EVP_PKEY* RsaPublicKey(const Bytes& n, const Bytes& e) {
    OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
    BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
    BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
    OSSL_PARAM_BLD_push_BN(b, "n", bn);
    OSSL_PARAM_BLD_push_BN(b, "e", be);
    EVP_PKEY* k = FromData("RSA", b);
    BN_free(bn);
    BN_free(be);
    return k;
}
// Prefixes the 64-byte X||Y with 0x04 to form the 65-byte uncompressed point that the "pub"
// parameter takes, naming the SM2 group explicitly.
EVP_PKEY* Sm2PublicKey(const Bytes& xy) {
    OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
    Bytes point = {0x04};
    point.insert(point.end(), xy.begin(), xy.end());
    OSSL_PARAM_BLD_push_utf8_string(b, "group", "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(b, "pub", point.data(), point.size());
    return FromData("SM2", b);
}

// The public key a DER certificate carries: RSA n and e, or SM2 X || Y.
void CertKey(const Bytes& der, Bytes* n, Bytes* e) {
    // d2i_X509 advances the pointer it is given, so a copy of the data pointer is passed.
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(x, nullptr);
    EVP_PKEY* k = X509_get0_pubkey(x);
    BIGNUM *bn = nullptr, *be = nullptr;
    // A key exposing both "n" and "e" is handled as RSA; otherwise its encoded point is read as
    // SM2. A failed ASSERT here returns only from this helper, not from the calling test.
    if (EVP_PKEY_get_bn_param(k, "n", &bn) == 1 && EVP_PKEY_get_bn_param(k, "e", &be) == 1) {
        n->resize(BN_num_bytes(bn));
        e->resize(BN_num_bytes(be));
        BN_bn2bin(bn, n->data());
        BN_bn2bin(be, e->data());
    } else {
        // 65 bytes are the 0x04 prefix plus 32-byte X and Y. Dropping the prefix gives the same
        // 64-byte X||Y that PublicOf returns, so cn can be compared with pub for both key types. e
        // is emptied for SM2.
        unsigned char pt[65];
        size_t len = 0;
        ASSERT_EQ(EVP_PKEY_get_octet_string_param(k, "pub", pt, sizeof pt, &len), 1);
        ASSERT_EQ(len, 65u);
        n->assign(pt + 1, pt + 65);
        e->clear();
    }
    // Both BIGNUMs are still nullptr on the SM2 path, and BN_free accepts nullptr.
    BN_free(bn);
    BN_free(be);
    X509_free(x);
}

// Wraps a hash in a DER X509_SIG (DigestInfo) with the given algorithm OID and NULL parameters.
// For hash id 6 the RSA signature is verified against this block with no OpenSSL digest name.
Bytes Sm3DigestInfo(const Bytes& hash) {
    X509_SIG* sig = X509_SIG_new();
    X509_ALGOR* alg = nullptr;
    ASN1_OCTET_STRING* value = nullptr;
    X509_SIG_getm(sig, &alg, &value);
    X509_ALGOR_set0(alg, OBJ_txt2obj("1.2.156.10197.1.401", 1), V_ASN1_NULL, nullptr);
    ASN1_OCTET_STRING_set(value, hash.data(), static_cast<int>(hash.size()));
    unsigned char* der = nullptr;
    int n = i2d_X509_SIG(sig, &der);
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    X509_SIG_free(sig);
    return out;
}

// The token fields are static, so the one token set up by the first StartToken serves every test
// in the program. locked_ is per test, so TearDown releases only a lock this test took.
class ContainerWine : public ::testing::Test {
protected:
    // Without a server nothing is installed. Otherwise it installs the shim HID platform, replaces
    // the builtin maker public key with the 64-byte test key, and opens the device share mutex,
    // all before any enumeration in StartToken.
    static void SetUpTestSuite() {
        if (!HaveServer()) {
            return;
        }
        HidPlatformInstall(VtokenShimPlatform());
        ASSERT_EQ(BuiltinKeyOverride(kBuiltinMakerPublicKey, vtoken::kTestMakerPublicKey, 64), 0u);
        ASSERT_EQ(OpenDevShareMutex(), 0u);
    }
    // Detaches the image only when a token was attached, disconnects every port, then closes the
    // share mutex opened in SetUpTestSuite.
    static void TearDownTestSuite() {
        if (HaveServer()) {
            if (slot_ != 0) {
                TokenImageDetach(slot_);
            }
            for (uint32_t p = 0; p < HID_PORT_COUNT; ++p) {
                HidDisconnect(p);
            }
            CloseDevShareMutex();
        }
    }
    // The observer is removed before unlocking, so later traces are not appended to g_traces.
    void TearDown() override {
        SlotTraceSetObserver(nullptr);
        if (locked_) {
            qntDevUnlock();
        }
    }

    // A fresh personalised token of profile C (one for the whole program,
    // since enumeration reports known ports without a new search),
    // connected, its image filled into a private section, the factory user
    // PIN verified. The device lock is held for each test's duration, as
    // callers of the table do.
    void StartToken() {
        // Calls after the first one skip creation, connection and PIN verification. They only take
        // the lock and restart trace capture on the token already set up.
        if (slot_ != 0) {
            ASSERT_EQ(qntDevLock(), 0u);
            locked_ = true;
            g_traces.clear();
            SlotTraceSetObserver(Observe);
            return;
        }
        // The reply to "add C" is the new token's id. atoi turns a non-numeric reply into 0, which
        // fails the next assertion.
        std::string id = Ctl("add C");
        server_slot_ = atoi(id.c_str());
        ASSERT_GT(server_slot_, 0) << id;
        ASSERT_EQ(Ctl("personalise " + id), "ok");
        Ctl("policy " + id + " auto-ok 0");
        Ctl("plug " + id);
        // The serial locates the enumerated port whose path contains it.
        std::string serial = TokenSerial(server_slot_);
        HidEnumPort ports[HID_PORT_COUNT];
        ASSERT_EQ(HidEnum(ports), 0u);
        ASSERT_EQ(qntDevLock(), 0u);
        locked_ = true;
        // Takes the first present port (state '1') whose path contains the serial; an empty serial
        // matches none. Slots are port index + 1, so slot_ 0 still means none found. The record is
        // zeroed, then given the transport ops for type 1 and marked present and open.
        for (uint32_t p = 0; p < HID_PORT_COUNT && slot_ == 0; ++p) {
            if (ports[p].state == '1' && !serial.empty() && std::string(ports[p].path).find(serial) != std::string::npos) {
                ASSERT_EQ(HidConnect(p, ports[p].path), 0u);
                DeviceRecord* r = SlotRecord(p + 1);
                memset(r, 0, sizeof *r);
                GetTransportOps(1, &r->ops);
                r->info.state = SLOT_STATE_PRESENT;
                r->transport_open = 1;
                slot_ = p + 1;
            }
        }
        ASSERT_NE(slot_, 0u);
        // Sized as the token's data memory plus SLOT_IMAGE_EXTRA and zero-filled. Being static, it
        // stays valid until TearDownTestSuite detaches the image.
        section_.assign(vtoken::kDataMemory + SLOT_IMAGE_EXTRA, 0);
        ASSERT_EQ(TokenImageAttach(slot_, section_.data(), static_cast<uint32_t>(section_.size()), vtoken::kDataMemory,
                                   0),
                  0u);
        ASSERT_EQ(CreateShareMemoryFile(slot_, nullptr), 0u);
        ASSERT_EQ(TokenVerifyPin(slot_, reinterpret_cast<const uint8_t*>("tarnwick"), 8, 1), 0u);
        // Cleared after setup, so only traces from the test body are checked.
        g_traces.clear();
        SlotTraceSetObserver(Observe);
    }
    // Asks the server for the token's orphan report; the tests expect exactly "orphans 0\n".
    std::string Orphans() { return Ctl("orphans " + std::to_string(server_slot_)); }
    // For SM2 (TOKEN_SM2_BITS_FLAG set in bits) it returns the 64 bytes at offsets 4 to 67 of the
    // modulus field and empties e. For RSA it returns bits/8 bytes, for example 128 for 1024 bits.
    Bytes PublicOf(uint8_t i, uint32_t spec, Bytes* e) {
        RsaKeyRecord k{};
        EXPECT_EQ(ContainerReadPubKey(slot_, i, spec, &k), 0u);
        e->assign(k.exponent, k.exponent + k.exponent_len);
        if (k.bits & TOKEN_SM2_BITS_FLAG) {
            e->clear();
            return Bytes(k.modulus + 4, k.modulus + 68);
        }
        return Bytes(k.modulus, k.modulus + k.bits / 8);
    }
    // Two calls: the first passes a null output to learn the length n, the second writes into an
    // n-byte buffer. The buffer is then trimmed to the length reported back.
    Bytes Sign(uint8_t i, uint32_t spec, int8_t mode, uint8_t hid, const Bytes& h) {
        uint32_t n = 0;
        EXPECT_EQ(ContainerAsymSign(slot_, i, spec, mode, hid, h.data(), static_cast<uint32_t>(h.size()), nullptr, &n),
                  0u);
        Bytes sig(n);
        EXPECT_EQ(ContainerAsymSign(slot_, i, spec, mode, hid, h.data(), static_cast<uint32_t>(h.size()), sig.data(),
                                    &n),
                  0u);
        sig.resize(n);
        return sig;
    }

    // Shared by all tests: the server's token id, the local slot (0 until connected) and the
    // memory backing the attached image.
    static int server_slot_;
    static uint32_t slot_;
    static std::vector<uint8_t> section_;
    bool locked_ = false;
};
int ContainerWine::server_slot_ = 0;
uint32_t ContainerWine::slot_ = 0;
std::vector<uint8_t> ContainerWine::section_;

TEST_F(ContainerWine, KeyPairsCertificatesSignaturesEncryptionImportAndDeletion) {
    NEED_SERVER();
    StartToken();
    if (HasFatalFailure()) {
        return;
    }
    TestCa ca;
    // The loop index doubles as the container index 0 to 2. The 2048-bit pair is the exchange key;
    // the other two are signature keys.
    const struct {
        uint32_t bits, alg, spec;
    } pairs[] = {{1024, 0x2400, CONTAINER_SIGNATURE}, {2048, 0xA400, CONTAINER_EXCHANGE}, {256, 0x3E00, CONTAINER_SIGNATURE}};
    const struct {
        uint8_t hid;
        const char* md;
    } hashes[] = {{4, "MD5"}, {0, "SHA1"}, {5, nullptr}, {1, "SHA256"}, {2, "SHA384"}, {3, "SHA512"}, {6, "SM3"}, {0x81, nullptr}};
    const Bytes msg = {'p', 'a', 'y', ' ', '1', '0'};
    for (uint8_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(pairs[i].bits);
        const uint32_t spec = pairs[i].spec;
        const bool sm2 = pairs[i].bits == 256;
        ASSERT_EQ(ContainerCreate(slot_, i, ("wine" + std::to_string(i)).c_str()), 0u);
        ASSERT_EQ(ContainerGenAsymKeyPair(slot_, i, pairs[i].bits, pairs[i].alg), 0u);
        Bytes e;
        Bytes pub = PublicOf(i, spec, &e);
        uint8_t exported[512];
        uint32_t n = sizeof exported;
        ASSERT_EQ(ContainerExportPubKey(slot_, i, spec, exported, &n), 0u);
        // The exported blob holds the key from offset 4: 68 bytes for SM2, and 8 plus the modulus
        // size for RSA, for example 136 for 1024 bits.
        ASSERT_EQ(n, sm2 ? 68u : 8u + pub.size());
        EXPECT_TRUE(std::equal(pub.begin(), pub.end(), exported + 4));
        // Certificate from the test CA, written and read back.
        EVP_PKEY* k = sm2 ? Sm2PublicKey(pub) : RsaPublicKey(pub, e);
        ASSERT_NE(k, nullptr);
        Bytes cert = ca.Issue(k, "wine");
        EVP_PKEY_free(k);
        ASSERT_FALSE(cert.empty());
        ASSERT_EQ(ContainerWriteCert(slot_, i, spec, cert.data(), static_cast<uint32_t>(cert.size())), 0u);
        Bytes back(cert.size());
        n = static_cast<uint32_t>(back.size());
        ASSERT_EQ(ContainerReadCert(slot_, i, spec, back.data(), &n), 0u);
        EXPECT_EQ(back, cert);
        Bytes cn, ce;
        CertKey(back, &cn, &ce);
        EXPECT_EQ(cn, pub);
        if (sm2) {
            // The card receives the final SM3 hash of Z followed by the message, with Z derived
            // from the public key and the given id. Both modes 0 and 1 must produce a 64-byte
            // signature that verifies under both copies of the key.
            Bytes zm = vtoken::Sm2Z(pub, "1234567812345678");
            zm.insert(zm.end(), msg.begin(), msg.end());
            Bytes eh = vtoken::Digest("SM3", zm);
            for (int8_t mode : {0, 1}) {
                Bytes sig = Sign(i, spec, mode, 6, eh);
                ASSERT_EQ(sig.size(), 64u);
                EXPECT_TRUE(vtoken::OracleSm2Verify(pub, eh, sig)) << int(mode);
                EXPECT_TRUE(vtoken::OracleSm2Verify(cn, eh, sig)) << int(mode);
            }
            continue;
        }
        for (const auto& h : hashes) {
            SCOPED_TRACE(int(h.hid));
            Bytes value;
            // 16 MD5 bytes followed by 20 SHA-1 bytes give a 36-byte value.
            if (h.hid == 5) {
                value = vtoken::Digest("MD5", msg);
                Bytes s1 = vtoken::Digest("SHA1", msg);
                value.insert(value.end(), s1.begin(), s1.end());
            } else {
                value = vtoken::Digest(h.hid == 0x81 ? "SHA256" : h.md, msg);
            }
            Bytes sig = Sign(i, spec, 0, h.hid, value);
            // Hash id 6 is verified as its DigestInfo block with no digest name. Every other id
            // uses the bare value with its name, which is null for 5 and 0x81.
            Bytes block = h.hid == 6 ? Sm3DigestInfo(value) : value;
            const char* md = h.hid == 6 ? nullptr : h.md;
            EXPECT_TRUE(vtoken::OracleRsaVerify(pub, e, md, block, sig));
            EXPECT_TRUE(vtoken::OracleRsaVerify(cn, ce, md, block, sig));
        }
    }

    // A failed hash signing leaves NTE_FAIL as the thread's last error.
    SetLastError(0);
    uint8_t none[256];
    uint32_t none_len = sizeof none;
    Bytes sha1 = vtoken::Digest("SHA1", msg);
    EXPECT_EQ(ContainerAsymSign(slot_, 0, CONTAINER_SIGNATURE, 0, 7, sha1.data(), 20, none, &none_len), 4u);
    EXPECT_EQ(GetLastError(), CONTAINER_NTE_FAIL);

    // Encryption: OpenSSL encrypts for the card to decrypt, and the card's
    // output is what OpenSSL computes (raw RSA) or decrypts on the card
    // (SM2), with the SM2 size check before the card is asked.
    Bytes e;
    Bytes n2048 = PublicOf(1, CONTAINER_EXCHANGE, &e);
    Bytes m = vtoken::RandomBytes(256);
    // A zero top byte keeps the 256-byte message below any 2048-bit modulus, so raw encryption of
    // it is defined. The card's public encryption must equal OpenSSL's, and the card must decrypt
    // OpenSSL's result back to m.
    m[0] = 0;
    Bytes want, out(256);
    ASSERT_TRUE(vtoken::RsaPublic(n2048, e, m, &want));
    uint32_t len = 256;
    ASSERT_EQ(ContainerAsymPubEncrypt(slot_, 1, CONTAINER_EXCHANGE, m.data(), 256, out.data(), &len), 0u);
    EXPECT_EQ(out, want);
    len = 256;
    ASSERT_EQ(ContainerAsymPriDecrypt(slot_, 1, CONTAINER_EXCHANGE, want.data(), 256, out.data(), &len), 0u);
    EXPECT_EQ(out, m);
    Bytes sm2pub = PublicOf(2, CONTAINER_SIGNATURE, &e), msg2 = vtoken::RandomBytes(40), c132;
    ASSERT_TRUE(vtoken::Sm2Encrypt(sm2pub, msg2, &c132));
    // The 32 bytes at offset 64 are moved after the remaining bytes. For a 40-byte message that
    // gives 64 + 40 + 32 = 136 bytes, the length passed below.
    Bytes c123(c132.begin(), c132.begin() + 64);
    c123.insert(c123.end(), c132.begin() + 96, c132.end());
    c123.insert(c123.end(), c132.begin() + 64, c132.begin() + 96);
    const uint8_t param[100] = {};
    uint32_t need = 0;
    // A null output asks for the size, which must equal the 40-byte plaintext. A 39-byte buffer
    // must then fail with CONTAINER_E_SMALL, and 40 bytes must succeed.
    ASSERT_EQ(ContainerAsymPriDecryptEx(slot_, 2, CONTAINER_SIGNATURE, 1, param, c123.data(), 136, nullptr, &need), 0u);
    EXPECT_EQ(need, 40u);
    Bytes plain(39);
    len = 39;
    EXPECT_EQ(ContainerAsymPriDecryptEx(slot_, 2, CONTAINER_SIGNATURE, 1, param, c123.data(), 136, plain.data(), &len),
              CONTAINER_E_SMALL);
    plain.resize(40);
    len = 40;
    ASSERT_EQ(ContainerAsymPriDecryptEx(slot_, 2, CONTAINER_SIGNATURE, 1, param, c123.data(), 136, plain.data(), &len),
              0u);
    EXPECT_EQ(plain, msg2);
    Bytes enc(136);
    len = 136;
    // Round trip on the card alone: 40 bytes encrypt to 136, which decrypt back to the message.
    ASSERT_EQ(ContainerAsymPubEncrypt(slot_, 2, CONTAINER_SIGNATURE, msg2.data(), 40, enc.data(), &len), 0u);
    len = 40;
    ASSERT_EQ(ContainerAsymPriDecrypt(slot_, 2, CONTAINER_SIGNATURE, enc.data(), 136, plain.data(), &len), 0u);
    EXPECT_EQ(plain, msg2);

    // Envelope import of an OpenSSL key under the card's temporary pair.
    EVP_PKEY* pkey = EVP_RSA_gen(1024);
    unsigned char* der = nullptr;
    int der_len = i2d_PrivateKey(pkey, &der);
    Bytes priv(der, der + der_len);
    OPENSSL_free(der);
    // Always adds 1 to 8 bytes, each equal to the count. A DER length of 610 gets six bytes of 6;
    // a length already a multiple of 8 gets eight bytes of 8.
    size_t pad = 8 - priv.size() % 8;
    priv.insert(priv.end(), pad, static_cast<uint8_t>(pad));
    BIGNUM *bn = nullptr, *be = nullptr;
    EVP_PKEY_get_bn_param(pkey, "n", &bn);
    EVP_PKEY_get_bn_param(pkey, "e", &be);
    Bytes in_n(BN_num_bytes(bn)), in_e(BN_num_bytes(be));
    BN_bn2bin(bn, in_n.data());
    BN_bn2bin(be, in_e.data());
    BN_free(bn);
    BN_free(be);
    EVP_PKEY_free(pkey);
    // A 24-byte non-zero key encrypts the padded DER with 3DES in ECB mode with no IV.
    Bytes key = vtoken::RandomNonZero(24), wrapped_private;
    ASSERT_TRUE(vtoken::Cipher("DES-EDE3-ECB", true, key, {}, priv, &wrapped_private));
    CosPublicKey temp;
    // The card's temporary 1024-bit pair supplies the public key that wraps the 3DES key.
    ASSERT_EQ(CosGenKeyPair(slot_, 1024, 0, 0, &temp), 0u);
    // 00 02, then 101 non-zero filler bytes, a 00 separator and the 24-byte key: 2 + 101 + 1 + 24
    // = 128 bytes, the modulus size. The 27 counts the three framing bytes plus the key.
    Bytes block = {0x00, 0x02}, filler = vtoken::RandomNonZero(128 - 27), wrapped_key;
    block.insert(block.end(), filler.begin(), filler.end());
    block.push_back(0);
    block.insert(block.end(), key.begin(), key.end());
    ASSERT_TRUE(vtoken::RsaPublic(Bytes(temp.key, temp.key + 128), Bytes(temp.exponent, temp.exponent + temp.exponent_len),
                                  block, &wrapped_key));
    CosEnvelopeRecord rec = {1, 0, wrapped_key.data(), static_cast<uint32_t>(wrapped_key.size()),
                             wrapped_private.data(), static_cast<uint32_t>(wrapped_private.size())};
    ASSERT_EQ(ContainerCreate(slot_, 3, "imported"), 0u);
    // The imported key must sign a SHA-256 value as container 3's exchange key that verifies under
    // the OpenSSL key's n and e. The orphan check then confirms the import left nothing
    // unreferenced.
    ASSERT_EQ(ContainerImportEnvelopedKey(slot_, 3, 1, &rec, nullptr), 0u);
    Bytes h = vtoken::Digest("SHA256", msg);
    Bytes sig = Sign(3, CONTAINER_EXCHANGE, 0, 1, h);
    EXPECT_TRUE(vtoken::OracleRsaVerify(in_n, in_e, "SHA256", h, sig));
    EXPECT_EQ(Orphans(), "orphans 0\n");

    // Key material never reached a trace.
    EXPECT_FALSE(Traced(key));
    // 32 bytes from inside the private key DER; their hex must appear in no trace.
    EXPECT_FALSE(Traced(Bytes(priv.begin() + 20, priv.begin() + 52)));

    // Deleting every container leaves nothing behind, and an erased
    // private key no longer signs on the card.
    ContainerInfo r{};
    ASSERT_EQ(ContainerGetInfo(slot_, 0, &r), 0u);
    // Derived from container 0's signature key index before deletion, so the card can later be
    // asked to sign with the erased key.
    uint16_t erased = static_cast<uint16_t>(0x9000 + r.sig_key_index - 1);
    ASSERT_EQ(ContainerDelete(slot_, 0, 0x33), 0u);
    // Container 1 is removed through ContainerDeleteBlob; the enumeration below still expects its
    // name to be empty.
    ASSERT_EQ(ContainerDeleteBlob(slot_, 1, CONTAINER_EXCHANGE, 8), 0u);
    ASSERT_EQ(ContainerDelete(slot_, 2, 0x32), 0u);
    ASSERT_EQ(ContainerDelete(slot_, 3, 0x31), 0u);
    EXPECT_EQ(Orphans(), "orphans 0\n");
    uint32_t count = 0;
    ContainerInfo all[CONTAINER_ENUM_MAX];
    ASSERT_EQ(ContainerEnum(slot_, all, &count), 0u);
    // Every entry the enumeration returns must have an empty name.
    for (uint32_t c = 0; c < count; ++c) {
        EXPECT_EQ(all[c].name[0], 0) << c;
    }
    uint8_t s[256];
    len = sizeof s;
    // Signing the 32-byte hash with the erased key's id must return this status word.
    EXPECT_EQ(CosSignHashId(slot_, 1, erased, h.data(), 32, s, &len), 0x80616A88u);
}

// Session keys on the software path and on the card, against OpenSSL
// (single DES as two-key 3DES with equal halves).
TEST_F(ContainerWine, SessionKeysMatchOpenSslOnBothPaths) {
    NEED_SERVER();
    StartToken();
    if (HasFatalFailure()) {
        return;
    }
    // card_id 0 and 9 cover the two paths. Mode 1 is paired with CBC and an IV, and mode 2 with
    // ECB, where no IV reaches OpenSSL. Algorithm 0x6601 takes an 8-byte key.
    const struct {
        uint32_t alg, mode, key_len;
        int32_t card_id;
        const char* evp;
    } cases[] = {{0x6601, 1, 8, 0, "DES-EDE-CBC"}, {0x6609, 2, 16, 0, "DES-EDE-ECB"}, {0x6603, 1, 24, 0, "DES-EDE3-CBC"},
                 {0x6601, 2, 8, 9, "DES-EDE-ECB"}, {0x6609, 1, 16, 9, "DES-EDE-CBC"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.alg << " card " << c.card_id);
        Bytes key = vtoken::RandomBytes(c.key_len), iv = vtoken::RandomBytes(8), data = vtoken::RandomBytes(27);
        SymKeyContext ctx;
        ASSERT_EQ(SymKeyInit(slot_, c.card_id, &ctx, nullptr, c.alg, c.mode, 8, key.data(), c.key_len, 1), 0u);
        ASSERT_EQ(SymKeySetIv(&ctx, iv.data(), 8), 0u);
        Bytes out(40);
        uint32_t a = 40, b = 8;
        // The 27 bytes go in as updates of 10 and 17, so data buffered between calls is exercised.
        // Each call writes after the previous output, and the final call adds the padded last
        // block for a total of 32.
        ASSERT_EQ(SymKeyEncryptUpdate(&ctx, data.data(), 10, out.data(), &a), 0u);
        uint32_t a2 = 32;
        ASSERT_EQ(SymKeyEncryptUpdate(&ctx, data.data() + 10, 17, out.data() + a, &a2), 0u);
        ASSERT_EQ(SymKeyEncryptFinal(&ctx, out.data() + a + a2, &b), 0u);
        out.resize(a + a2 + b);
        ASSERT_EQ(out.size(), 32u);
        Bytes okey = key;
        // An 8-byte key K becomes K||K, which two-key 3DES treats as single DES.
        if (c.alg == 0x6601) {
            okey.insert(okey.end(), key.begin(), key.end());
        }
        Bytes plain;
        ASSERT_TRUE(vtoken::Cipher(c.evp, false, okey, c.mode == 1 ? iv : Bytes(), out, &plain));
        // 27 bytes pad to 32 with five bytes of 5, and the decrypted output must still include
        // them.
        Bytes padded = data;
        padded.insert(padded.end(), 5, 5);
        EXPECT_EQ(plain, padded);
        // The session key must not appear in any trace from either path.
        EXPECT_FALSE(Traced(key));
    }
}

}  // namespace
