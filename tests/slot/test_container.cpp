// The container layer against the virtual token's card core (loopback, no
// server), under the sanitizers of the native build: key pairs generated
// on the card sign with every card hash id and OpenSSL verifies them; raw
// RSA and SM2 encryption cross-checked with OpenSSL; envelope import of an
// OpenSSL key; the delete table with the card-side orphan check after
// every row; the edge cases and the blob round trips.
#include "tests/slot/loopback_fixture.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "ii/slot/token/container.h"
#include "ii/slot/token/token_fs.h"
#include "ii/slot/token/token_image.h"
#include "ii/slot/token/token_key_ops.h"
#include "ii/slot/token/token_layer.h"
#include "tests/vtoken/core/orphans.h"
#include "tests/vtoken/oracle.h"

namespace {

constexpr uint32_t kMemory = vtoken::kDataMemory;
constexpr uint32_t kSig = CONTAINER_SIGNATURE, kExch = CONTAINER_EXCHANGE;

class Containers : public Loopback {
protected:
    void SetUp() override {
        Open(vtoken::kVersionC);
        card_->Personalise();
        section_.assign(kMemory + SLOT_IMAGE_EXTRA, 0);
        ASSERT_EQ(TokenImageAttach(1, section_.data(), static_cast<uint32_t>(section_.size()), kMemory, 1), 0u);
        ASSERT_EQ(CreateShareMemoryFile(1, nullptr), 0u);
        ASSERT_EQ(TokenVerifyPin(1, reinterpret_cast<const uint8_t*>("tarnwick"), 8, 1), 0u);
    }
    void TearDown() override {
        TokenImageDetach(1);
        Loopback::TearDown();
    }
    std::string Orphans() { return vtoken::FormatOrphans(vtoken::FindOrphans(card_->files())); }
    void ExpectNoOrphans() { EXPECT_EQ(Orphans(), "orphans 0\n"); }
    // Key index k (from a record, 1-based) taken on the card with no record
    // naming it.
    void ExpectOrphanedKeyIndex(uint8_t k) {
        EXPECT_NE(Orphans().find("key index " + std::to_string(k - 1) + " bits set"), std::string::npos) << Orphans();
    }
    ContainerInfo Info(uint8_t i) {
        ContainerInfo r{};
        EXPECT_EQ(ContainerGetInfo(1, i, &r), 0u);
        return r;
    }
    Bytes PublicOf(uint8_t i, uint32_t spec, Bytes* e) {
        RsaKeyRecord k{};
        EXPECT_EQ(ContainerReadPubKey(1, i, spec, &k), 0u);
        if (k.bits & TOKEN_SM2_BITS_FLAG) {
            return Bytes(k.modulus + 4, k.modulus + 68);
        }
        *e = Bytes(k.exponent, k.exponent + k.exponent_len);
        return Bytes(k.modulus, k.modulus + k.bits / 8);
    }
    Bytes Sign(uint8_t i, uint32_t spec, int8_t mode, uint8_t hid, const Bytes& h, uint32_t* rc) {
        uint32_t n = 0;
        EXPECT_EQ(ContainerAsymSign(1, i, spec, mode, hid, h.data(), static_cast<uint32_t>(h.size()), nullptr, &n), 0u);
        Bytes sig(n);
        *rc = ContainerAsymSign(1, i, spec, mode, hid, h.data(), static_cast<uint32_t>(h.size()), sig.data(), &n);
        sig.resize(n);
        return sig;
    }
    Bytes& Ef(uint16_t fid) { return card_->files()[fid]; }
    static RsaKeyRecord RecordOf(const vtoken::RsaKey& k) {
        RsaKeyRecord rec{};
        rec.bits = static_cast<uint32_t>(k.n.size() * 8);
        memcpy(rec.modulus, k.n.data(), k.n.size());
        rec.exponent_len = static_cast<uint32_t>(k.e.size());
        memcpy(rec.exponent, k.e.data(), k.e.size());
        memcpy(rec.primes[0], k.p.data(), k.p.size());
        memcpy(rec.primes[1], k.q.data(), k.q.size());
        memcpy(rec.prime_exponents[0], k.dp.data(), k.dp.size());
        memcpy(rec.prime_exponents[1], k.dq.data(), k.dq.size());
        memcpy(rec.coefficient, k.qinv.data(), k.qinv.size());
        return rec;
    }
    // An OpenSSL RSA key wrapped for the card's temporary pair (wrap mode
    // 1); the wrapped parts live in *parts, the public key in *n and *e.
    CosEnvelopeRecord Envelope(uint32_t bits, Bytes* n, Bytes* e, std::vector<Bytes>* parts) {
        CosEnvelopeRecord rec{};
        EVP_PKEY* pkey = EVP_RSA_gen(bits);
        EXPECT_NE(pkey, nullptr);
        unsigned char* der = nullptr;
        int der_len = i2d_PrivateKey(pkey, &der);
        Bytes plain(der, der + (der_len > 0 ? der_len : 0));
        OPENSSL_free(der);
        size_t pad = 8 - plain.size() % 8;
        plain.insert(plain.end(), pad, static_cast<uint8_t>(pad));
        BIGNUM *bn = nullptr, *be = nullptr;
        EVP_PKEY_get_bn_param(pkey, "n", &bn);
        EVP_PKEY_get_bn_param(pkey, "e", &be);
        n->assign(BN_num_bytes(bn), 0);
        e->assign(BN_num_bytes(be), 0);
        BN_bn2bin(bn, n->data());
        BN_bn2bin(be, e->data());
        BN_free(bn);
        BN_free(be);
        EVP_PKEY_free(pkey);
        Bytes key = vtoken::RandomNonZero(24), wrapped_private, wrapped_key;
        EXPECT_TRUE(vtoken::Cipher("DES-EDE3-ECB", true, key, {}, plain, &wrapped_private));
        CosPublicKey temp;
        EXPECT_EQ(CosGenKeyPair(1, 1024, 0, 0, &temp), 0u);
        Bytes block = {0x00, 0x02};
        Bytes filler = vtoken::RandomNonZero(128 - 3 - 24);
        block.insert(block.end(), filler.begin(), filler.end());
        block.push_back(0);
        block.insert(block.end(), key.begin(), key.end());
        EXPECT_TRUE(vtoken::RsaPublic(Bytes(temp.key, temp.key + 128),
                                      Bytes(temp.exponent, temp.exponent + temp.exponent_len), block, &wrapped_key));
        parts->assign({wrapped_key, wrapped_private});
        rec = {1, bits == 1024 ? 0u : 1u, (*parts)[0].data(), static_cast<uint32_t>((*parts)[0].size()),
               (*parts)[1].data(), static_cast<uint32_t>((*parts)[1].size())};
        return rec;
    }
    std::vector<uint8_t> section_;

    // One of the two generating entries for container i's pair: the
    // signature pair through ContainerGenAsymKeyPair, or (with blobs) the
    // exchange pair through ContainerGenKeyPairWithBlobs, with the same two
    // blobs at every call.
    class PairMaker {
    public:
        PairMaker(Containers* t, uint8_t i, bool with_blobs)
            : spec(with_blobs ? kExch : kSig), t_(t), i_(i), a_(vtoken::RandomBytes(20)), b_(vtoken::RandomBytes(30)) {}
        uint32_t Generate() const {
            return spec == kExch ? ContainerGenKeyPairWithBlobs(1, i_, 1024, spec, a_.data(), 20, b_.data(), 30)
                                 : ContainerGenAsymKeyPair(1, i_, 1024, 0x2400);
        }
        // The pair's key index in the record (1-based, 0 for none).
        uint8_t KeyIndex() const { return spec == kSig ? t_->Info(i_).sig_key_index : t_->Info(i_).exch_key_index; }

        const uint32_t spec;

    private:
        Containers* t_;
        uint8_t i_;
        Bytes a_, b_;
    };
};

// Every hid the card knows, with OpenSSL's digest for the DigestInfo.
struct HashCase {
    uint8_t hid;
    const char* md;      // digest of the data
    const char* oracle;  // DigestInfo OpenSSL expects; null: the value as it is
};
const HashCase kHashes[] = {
    {4, "MD5", "MD5"},       {0, "SHA1", "SHA1"},     {1, "SHA256", "SHA256"}, {2, "SHA384", "SHA384"},
    {3, "SHA512", "SHA512"}, {6, "SM3", "SM3"},       {0x81, "SHA256", nullptr},
    {5, nullptr, nullptr},   // MD5 || SHA-1, 36 bytes, no DigestInfo
};

// OpenSSL's RSA has no DigestInfo for SM3: OpenSSL's ASN.1 encoder builds
// it from the OID, and the raw verification compares the whole block.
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

bool VerifyRsa(const Bytes& n, const Bytes& e, const HashCase& c, const Bytes& h, const Bytes& sig) {
    if (c.hid == 6) {
        return vtoken::OracleRsaVerify(n, e, nullptr, Sm3DigestInfo(h), sig);
    }
    return vtoken::OracleRsaVerify(n, e, c.oracle, h, sig);
}

Bytes HashOf(const HashCase& c, const Bytes& msg) {
    if (c.md != nullptr) {
        return vtoken::Digest(c.md, msg);
    }
    Bytes h = vtoken::Digest("MD5", msg), s = vtoken::Digest("SHA1", msg);
    h.insert(h.end(), s.begin(), s.end());
    return h;
}

TEST_F(Containers, GeneratedPairsSignWithEveryHashAndOpenSslVerifies) {
    const struct {
        uint32_t bits, alg, spec;
    } pairs[] = {{1024, 0x2400, kSig}, {2048, 0xA400, kExch}, {256, 0x3E00, kSig}};
    const Bytes msg = {'a', 'b', 'c', 'd', 'e'};
    for (uint8_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(pairs[i].bits);
        ASSERT_EQ(ContainerCreate(1, i, ("box" + std::to_string(i)).c_str()), 0u);
        ASSERT_EQ(ContainerGenAsymKeyPair(1, i, pairs[i].bits, pairs[i].alg), 0u);
        const uint32_t spec = pairs[i].spec;
        ContainerInfo r = Info(i);
        bool sm2 = pairs[i].bits == 256;
        uint8_t size = spec == kSig ? r.sig_size : r.exch_size;
        EXPECT_EQ(size, sm2 ? 0 : pairs[i].bits / 1024);
        EXPECT_EQ(spec == kSig ? r.sig_sm2 : r.exch_sm2, sm2 ? 1 : 0);
        EXPECT_EQ(spec == kSig ? r.sig_key_index : r.exch_key_index, i + 1);  // lowest of the signature range
        Bytes e;
        Bytes pub = PublicOf(i, spec, &e);
        // The card's export agrees with the key file.
        uint8_t exported[512];
        uint32_t n = sizeof exported;
        ASSERT_EQ(ContainerExportPubKey(1, i, spec, exported, &n), 0u);
        ASSERT_EQ(n, sm2 ? 68u : 8u + pub.size());
        EXPECT_TRUE(std::equal(pub.begin(), pub.end(), exported + 4));
        uint32_t small = n - 1;
        EXPECT_EQ(ContainerExportPubKey(1, i, spec, exported, &small), CONTAINER_E_SMALL);
        EXPECT_EQ(small, n);
        uint32_t rc = 0;
        if (sm2) {
            Bytes z = vtoken::Sm2Z(pub, "1234567812345678"), zm = z;
            zm.insert(zm.end(), msg.begin(), msg.end());
            Bytes eh = vtoken::Digest("SM3", zm);
            for (int8_t mode : {0, 1}) {
                Bytes sig = Sign(i, spec, mode, 6, eh, &rc);
                ASSERT_EQ(rc, 0u);
                ASSERT_EQ(sig.size(), 64u);
                EXPECT_TRUE(vtoken::OracleSm2Verify(pub, eh, sig)) << int(mode);
                EXPECT_EQ(ContainerAsymVerify(1, i, spec, eh.data(), 32, sig.data(), 64), 0u);
                sig[5] ^= 1;
                EXPECT_EQ(ContainerAsymVerify(1, i, spec, eh.data(), 32, sig.data(), 64), 0x80616A80u);
            }
            continue;
        }
        EXPECT_EQ(ContainerAsymVerify(1, i, spec, msg.data(), 5, msg.data(), 5), 0xFFFFFFFFu);
        for (const HashCase& c : kHashes) {
            SCOPED_TRACE(int(c.hid));
            Bytes h = HashOf(c, msg);
            Bytes sig = Sign(i, spec, 0, c.hid, h, &rc);
            ASSERT_EQ(rc, 0u);
            ASSERT_EQ(sig.size(), pub.size());
            EXPECT_TRUE(VerifyRsa(pub, e, c, h, sig));
        }
        // Output sizes: null asks, one byte short gives 2.
        Bytes h = vtoken::Digest("SHA1", msg), sig(pub.size() - 1);
        n = static_cast<uint32_t>(sig.size());
        EXPECT_EQ(ContainerAsymSign(1, i, spec, 0, 0, h.data(), 20, sig.data(), &n), CONTAINER_E_SMALL);
        EXPECT_EQ(n, pub.size());
        EXPECT_EQ(ContainerAsymSign(1, i, spec, 2, 0, h.data(), 20, sig.data(), &n), 4u);
        // The slot operation under it: a null signature asks the length, a
        // short buffer learns it.
        uint32_t need = 0;
        EXPECT_EQ(SlotSignHash(1, i, static_cast<int32_t>(spec), 0, h.data(), 20, 0, nullptr, &need), 0u);
        EXPECT_EQ(need, pub.size());
        n = static_cast<uint32_t>(sig.size());
        EXPECT_EQ(SlotSignHash(1, i, static_cast<int32_t>(spec), 0, h.data(), 20, 0, sig.data(), &n),
                  SLOT_RC_BUFFER_TOO_SMALL);
        EXPECT_EQ(n, pub.size());
    }
    ExpectNoOrphans();
}

TEST_F(Containers, ARecordAtHandSignsWithTheKeyItNamesAndIsNotReadAgain) {
    for (uint8_t i = 0; i < 2; ++i) {
        ASSERT_EQ(ContainerCreate(1, i, ("held" + std::to_string(i)).c_str()), 0u);
        ASSERT_EQ(ContainerGenAsymKeyPair(1, i, 1024, 0x2400), 0u);
    }
    Bytes e0, e1;
    const Bytes pub0 = PublicOf(0, kSig, &e0), pub1 = PublicOf(1, kSig, &e1);
    const HashCase& sha1 = kHashes[1];
    const Bytes h = HashOf(sha1, {'h', 'e', 'l', 'd'});
    // Container 0's record, made to name container 1's key, signs with that
    // key: the record given is the one used, the token's is not read again.
    ContainerInfo held = Info(0);
    held.sig_key_index = Info(1).sig_key_index;
    Bytes sig(128);
    uint32_t n = 128;
    ASSERT_EQ(ContainerAsymSignRecord(1, &held, kSig, 0, sha1.hid, h.data(), 20, sig.data(), &n), 0u);
    EXPECT_EQ(n, 128u);
    EXPECT_TRUE(VerifyRsa(pub1, e1, sha1, h, sig));
    EXPECT_FALSE(VerifyRsa(pub0, e0, sha1, h, sig));
    // Its refusals are ContainerAsymSign's.
    const ContainerInfo good = Info(0);
    const struct {
        const char* what;
        void (*change)(ContainerInfo* r, uint32_t* spec, int8_t* mode, uint32_t* n);
        uint32_t rc;
        uint32_t n;
    } kRefusals[] = {
        {"no key index", [](ContainerInfo* r, uint32_t*, int8_t*, uint32_t*) { r->sig_key_index = 0; }, 21u, 127u},
        {"no private key", [](ContainerInfo* r, uint32_t*, int8_t*, uint32_t*) { r->sig_pri_flags = 0; }, 21u, 127u},
        {"short output", [](ContainerInfo*, uint32_t*, int8_t*, uint32_t*) {}, CONTAINER_E_SMALL, 128u},
        {"mode 2", [](ContainerInfo*, uint32_t*, int8_t* m, uint32_t*) { *m = 2; }, 4u, 127u},
        {"key spec 3", [](ContainerInfo*, uint32_t* s, int8_t*, uint32_t*) { *s = 3; }, 4u, 127u},
    };
    for (const auto& c : kRefusals) {
        ContainerInfo r = good;
        uint32_t spec = kSig, len = 127;
        int8_t mode = 0;
        c.change(&r, &spec, &mode, &len);
        EXPECT_EQ(ContainerAsymSignRecord(1, &r, spec, mode, 0, h.data(), 20, sig.data(), &len), c.rc) << c.what;
        EXPECT_EQ(len, c.n) << c.what;
    }
    n = 128;
    EXPECT_EQ(ContainerAsymSignRecord(1, nullptr, kSig, 0, 0, h.data(), 20, sig.data(), &n), 4u);
    ExpectNoOrphans();
}

TEST_F(Containers, RawRsaAndSm2EncryptionAgreeWithOpenSsl) {
    ASSERT_EQ(ContainerCreate(1, 0, "rsa"), 0u);
    ASSERT_EQ(ContainerGenAsymKeyPair(1, 0, 1024, 0xA400), 0u);
    ASSERT_EQ(ContainerCreate(1, 1, "sm2"), 0u);
    ASSERT_EQ(ContainerGenAsymKeyPair(1, 1, 256, 0xBE00), 0u);
    Bytes e;
    Bytes n = PublicOf(0, kExch, &e);
    Bytes m = vtoken::RandomBytes(128);
    m[0] = 0;
    Bytes want;
    ASSERT_TRUE(vtoken::RsaPublic(n, e, m, &want));
    Bytes c(128), p(128);
    uint32_t len = 128;
    ASSERT_EQ(ContainerAsymPubEncrypt(1, 0, kExch, m.data(), 128, c.data(), &len), 0u);
    EXPECT_EQ(c, want);
    len = 128;
    ASSERT_EQ(ContainerAsymPriDecrypt(1, 0, kExch, want.data(), 128, p.data(), &len), 0u);
    EXPECT_EQ(p, m);
    len = 127;
    EXPECT_EQ(ContainerAsymPriDecrypt(1, 0, kExch, want.data(), 128, p.data(), &len), CONTAINER_E_SMALL);
    EXPECT_EQ(len, 128u);

    // SM2: OpenSSL's C1 || C3 || C2 reordered into the card's C1 || C2 || C3.
    Bytes pub = PublicOf(1, kExch, &e);
    Bytes msg = vtoken::RandomBytes(100), c132;
    ASSERT_TRUE(vtoken::Sm2Encrypt(pub, msg, &c132));
    Bytes c123(c132.begin(), c132.begin() + 64);
    c123.insert(c123.end(), c132.begin() + 96, c132.end());
    c123.insert(c123.end(), c132.begin() + 64, c132.begin() + 96);
    const uint8_t param[100] = {};
    uint32_t need = 0;
    ASSERT_EQ(ContainerAsymPriDecryptEx(1, 1, kExch, 1, param, c123.data(), 196, nullptr, &need), 0u);
    EXPECT_EQ(need, 100u);
    Bytes plain(99);
    len = 99;
    EXPECT_EQ(ContainerAsymPriDecryptEx(1, 1, kExch, 1, param, c123.data(), 196, plain.data(), &len),
              CONTAINER_E_SMALL);
    EXPECT_EQ(ContainerAsymPriDecryptEx(1, 1, kExch, 1, param, c123.data(), 96, plain.data(), &len), 4u);
    EXPECT_EQ(ContainerAsymPriDecryptEx(1, 1, kExch, 1, nullptr, c123.data(), 196, plain.data(), &len), 4u);
    plain.resize(100);
    len = 100;
    ASSERT_EQ(ContainerAsymPriDecryptEx(1, 1, kExch, 1, param, c123.data(), 196, plain.data(), &len), 0u);
    EXPECT_EQ(plain, msg);
    // The card's encryption: input + 96 bytes, C1 || C2 || C3.
    Bytes enc(196);
    len = 196;
    ASSERT_EQ(ContainerAsymPubEncrypt(1, 1, kExch, msg.data(), 100, enc.data(), &len), 0u);
    ASSERT_EQ(len, 196u);
    // OpenSSL decrypts it with d from the card's private record (86 01 00 01 d).
    const Bytes& record = card_->files()[static_cast<uint16_t>(0x9000 + Info(1).exch_key_index - 1)];
    Bytes d(record.begin() + 4, record.begin() + 36), opened;
    Bytes as132(enc.begin(), enc.begin() + 64);
    as132.insert(as132.end(), enc.end() - 32, enc.end());
    as132.insert(as132.end(), enc.begin() + 64, enc.end() - 32);
    ASSERT_TRUE(vtoken::OracleSm2Decrypt(d, as132, &opened));
    EXPECT_EQ(opened, msg);
    len = 100;
    ASSERT_EQ(ContainerAsymPriDecrypt(1, 1, kExch, enc.data(), 196, plain.data(), &len), 0u);
    EXPECT_EQ(plain, msg);
}

// The provider's PRIVATEKEYBLOB path: an OpenSSL key as PKCS#1 DER, padded,
// under a fresh 3-key 3DES key that is wrapped for the card's temporary
// pair.
TEST_F(Containers, EnvelopeImportOfAnOpenSslKeySignsForItsPublicKey) {
    for (uint32_t bits : {1024u, 2048u}) {
        SCOPED_TRACE(bits);
        EVP_PKEY* pkey = EVP_RSA_gen(bits);
        ASSERT_NE(pkey, nullptr);
        unsigned char* der = nullptr;
        int der_len = i2d_PrivateKey(pkey, &der);
        ASSERT_GT(der_len, 0);
        Bytes plain(der, der + der_len);
        OPENSSL_free(der);
        size_t pad = 8 - plain.size() % 8;
        plain.insert(plain.end(), pad, static_cast<uint8_t>(pad));
        BIGNUM *bn = nullptr, *be = nullptr;
        EVP_PKEY_get_bn_param(pkey, "n", &bn);
        EVP_PKEY_get_bn_param(pkey, "e", &be);
        Bytes n(BN_num_bytes(bn)), e(BN_num_bytes(be));
        BN_bn2bin(bn, n.data());
        BN_bn2bin(be, e.data());
        BN_free(bn);
        BN_free(be);
        EVP_PKEY_free(pkey);

        Bytes key = vtoken::RandomNonZero(24), wrapped_private;
        ASSERT_TRUE(vtoken::Cipher("DES-EDE3-ECB", true, key, {}, plain, &wrapped_private));
        CosPublicKey temp;
        ASSERT_EQ(CosGenKeyPair(1, 1024, 0, 0, &temp), 0u);
        Bytes block = {0x00, 0x02};
        Bytes filler = vtoken::RandomNonZero(128 - 3 - 24);
        block.insert(block.end(), filler.begin(), filler.end());
        block.push_back(0);
        block.insert(block.end(), key.begin(), key.end());
        Bytes wrapped_key;
        ASSERT_TRUE(vtoken::RsaPublic(Bytes(temp.key, temp.key + 128),
                                      Bytes(temp.exponent, temp.exponent + temp.exponent_len), block, &wrapped_key));
        CosEnvelopeRecord rec = {1, bits == 1024 ? 0u : 1u, wrapped_key.data(),
                                 static_cast<uint32_t>(wrapped_key.size()), wrapped_private.data(),
                                 static_cast<uint32_t>(wrapped_private.size())};
        uint8_t i = bits == 1024 ? 0 : 1;
        ASSERT_EQ(ContainerCreate(1, i, "imported"), 0u);
        ASSERT_EQ(ContainerImportEnvelopedKey(1, i, 0, &rec, nullptr), CONTAINER_E_ENVELOPE);  // no wrapping key
        CosEnvelopeRecord bad = rec;
        bad.key_type = 2;
        EXPECT_EQ(ContainerImportEnvelopedKey(1, i, 1, &bad, nullptr), CONTAINER_E_ENVELOPE);
        ASSERT_EQ(ContainerImportEnvelopedKey(1, i, 1, &rec, nullptr), 0u);
        ContainerInfo r = Info(i);
        EXPECT_EQ(r.exch_size, bits / 1024);
        EXPECT_EQ(r.exch_key_index, 5 + i);  // lowest of the exchange range
        Bytes e2;
        EXPECT_EQ(PublicOf(i, kExch, &e2), n);
        Bytes h = vtoken::Digest("SHA256", Bytes{1, 2, 3});
        uint32_t rc = 0;
        Bytes sig = Sign(i, kExch, 0, 1, h, &rc);
        ASSERT_EQ(rc, 0u);
        EXPECT_TRUE(vtoken::OracleRsaVerify(n, e, "SHA256", h, sig));
    }
    ExpectNoOrphans();
}

// The double-certificate path: an SM2 key wrapped for the container's own
// SM2 pair (wrap mode 0; no exchange pair yet, so the signature pair's
// private key unwraps it) lands in the exchange pair and signs for the
// original public key.
TEST_F(Containers, EnvelopeImportOfAnSm2KeyUnderTheContainersOwnPair) {
    ASSERT_EQ(ContainerCreate(1, 0, "double"), 0u);
    ASSERT_EQ(ContainerGenAsymKeyPair(1, 0, 256, 0x3E00), 0u);
    Bytes e;
    Bytes wrapping = PublicOf(0, kSig, &e);
    vtoken::Sm2Key k = vtoken::Sm2Generate();
    Bytes sm4 = vtoken::RandomBytes(16), wrapped_key, wrapped_private;
    ASSERT_TRUE(vtoken::Sm2Encrypt(wrapping, sm4, &wrapped_key));
    ASSERT_TRUE(vtoken::Cipher("SM4-ECB", true, sm4, {}, k.d, &wrapped_private));
    CosEnvelopeRecord rec = {1, 128, wrapped_key.data(), static_cast<uint32_t>(wrapped_key.size()),
                             wrapped_private.data(), static_cast<uint32_t>(wrapped_private.size())};
    RsaKeyRecord pub{};
    pub.bits = 256 | TOKEN_SM2_BITS_FLAG;
    memcpy(pub.modulus + 4, k.pub.data(), 64);
    ASSERT_EQ(ContainerImportEnvelopedKey(1, 0, 0, &rec, &pub), 0u);
    ContainerInfo r = Info(0);
    EXPECT_EQ(r.exch_sm2, 1);
    EXPECT_EQ(r.exch_size, 0);
    EXPECT_EQ(r.exch_key_index, 5);
    EXPECT_EQ(PublicOf(0, kExch, &e), k.pub);
    Bytes h = vtoken::RandomBytes(32);
    uint32_t rc = 0;
    Bytes sig = Sign(0, kExch, 1, 6, h, &rc);
    ASSERT_EQ(rc, 0u);
    EXPECT_TRUE(vtoken::OracleSm2Verify(k.pub, h, sig));
    // The wrapped parts travel bounded: a part above 0xFFFF bytes is refused.
    rec.wrapped_private_len = 0x10000;
    EXPECT_EQ(ContainerImportEnvelopedKey(1, 0, 0, &rec, &pub), CONTAINER_E_ENVELOPE);
    EXPECT_FALSE(TracesContain(Hex(k.d)));
    EXPECT_FALSE(TracesContain(Hex(sm4)));
    ExpectNoOrphans();
}

// The instructions of the card log, in order.
std::vector<uint8_t> Instructions(const std::vector<vtoken::LogEntry>& log) {
    std::vector<uint8_t> out;
    for (const vtoken::LogEntry& e : log) {
        if (e.frame_type == 4 || e.frame_type == 0x24) {
            out.push_back(e.ins);
        }
    }
    return out;
}

// A new pair replaces the pair's keys only once it exists: a generation
// the card refuses leaves the old pair in the record, on the card and
// signing; a successful one is recorded first, and then the old key files
// are erased and their index freed (no key file left that no record
// names). Both generating entries.
TEST_F(Containers, ANewPairReplacesTheOldKeysOnlyOnceItExists) {
    const Bytes msg = {'r', 'e', 'n', 'e', 'w'};
    const Bytes h = vtoken::Digest("SHA1", msg);
    for (int with_blobs = 0; with_blobs < 2; ++with_blobs) {
        SCOPED_TRACE(with_blobs);
        const uint8_t i = static_cast<uint8_t>(with_blobs);
        const PairMaker pair(this, i, with_blobs != 0);
        const uint32_t spec = pair.spec;
        ASSERT_EQ(ContainerCreate(1, i, with_blobs != 0 ? "renew-blobs" : "renew"), 0u);
        ASSERT_EQ(pair.Generate(), 0u);
        const uint8_t old = pair.KeyIndex();
        ASSERT_NE(old, 0);
        Bytes e;
        const Bytes first = PublicOf(i, spec, &e);
        // The card refuses the generation (its first command): nothing of
        // the old pair is gone.
        card_->TakeLog();
        card_->faults().sw_at_command = 1;
        card_->faults().sw = 0x6A84;
        EXPECT_EQ(pair.Generate(), 0x80616A84u);
        EXPECT_EQ(Instructions(card_->TakeLog()), std::vector<uint8_t>{0x46});
        EXPECT_EQ(pair.KeyIndex(), old);
        EXPECT_EQ(PublicOf(i, spec, &e), first);
        uint32_t rc = 0;
        Bytes sig = Sign(i, spec, 0, 0, h, &rc);
        ASSERT_EQ(rc, 0u);
        EXPECT_TRUE(vtoken::OracleRsaVerify(first, e, "SHA1", h, sig));
        ExpectNoOrphans();
        // A generation that succeeds: generated at another index, then the
        // old key files erased.
        ASSERT_EQ(pair.Generate(), 0u);
        std::vector<uint8_t> ins = Instructions(card_->TakeLog());
        auto gen = std::find(ins.begin(), ins.end(), 0x46), erase = std::find(ins.begin(), ins.end(), 0x39);
        ASSERT_NE(gen, ins.end());
        ASSERT_NE(erase, ins.end());
        EXPECT_LT(gen, erase);
        EXPECT_NE(pair.KeyIndex(), old);
        const Bytes second = PublicOf(i, spec, &e);
        EXPECT_NE(second, first);
        sig = Sign(i, spec, 0, 0, h, &rc);
        ASSERT_EQ(rc, 0u);
        EXPECT_TRUE(vtoken::OracleRsaVerify(second, e, "SHA1", h, sig));
        const uint16_t old_pub = static_cast<uint16_t>(0x8000 + old - 1);
        EXPECT_TRUE(std::all_of(Ef(old_pub).begin(), Ef(old_pub).end(), [](uint8_t x) { return x == 0; }));
        ExpectNoOrphans();
    }
}

// The card wants the user PIN for ERASE and not for generation: without
// it a pair that has keys is generated anew over them, at its own key
// index, with no erase sent; each new key signs, and the token has as many
// free key indexes as before. A reset frame drops the card's verified PIN
// and the library's knowledge of it alike. Both generating entries.
TEST_F(Containers, WithoutTheUserPinANewPairTakesThePairsOwnIndex) {
    const Bytes h = vtoken::Digest("SHA1", Bytes{'a', 'g', 'a', 'i', 'n'});
    auto forget_pin = [this]() {
        uint8_t atr[32];
        uint32_t n = sizeof atr;
        ASSERT_EQ(HidReset(0, atr, &n), 0u);
        ASSERT_FALSE(card_->PinVerified(1));
        ASSERT_EQ(TokenUserPinVerified(1), 0);
    };
    for (int with_blobs = 0; with_blobs < 2; ++with_blobs) {
        SCOPED_TRACE(with_blobs);
        const uint8_t i = static_cast<uint8_t>(with_blobs);
        const PairMaker pair(this, i, with_blobs != 0);
        const uint32_t spec = pair.spec;
        ASSERT_EQ(ContainerCreate(1, i, "again"), 0u);
        ASSERT_EQ(pair.Generate(), 0u);
        const uint8_t own = pair.KeyIndex();
        ASSERT_NE(own, 0);
        Bytes e;
        Bytes last = PublicOf(i, spec, &e);
        const std::string before = vtoken::FreeKeyIndexes(card_->files());
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            forget_pin();
            card_->TakeLog();
            ASSERT_EQ(pair.Generate(), 0u);
            std::vector<uint8_t> ins = Instructions(card_->TakeLog());
            EXPECT_EQ(std::count(ins.begin(), ins.end(), 0x46), 1);
            EXPECT_EQ(std::count(ins.begin(), ins.end(), 0x39), 0) << "an erase";
            EXPECT_EQ(pair.KeyIndex(), own);
            const Bytes now = PublicOf(i, spec, &e);
            EXPECT_NE(now, last);
            last = now;
            ASSERT_EQ(TokenVerifyPin(1, reinterpret_cast<const uint8_t*>("tarnwick"), 8, 1), 0u);
            uint32_t rc = 0;
            Bytes sig = Sign(i, spec, 0, 0, h, &rc);
            ASSERT_EQ(rc, 0u);
            EXPECT_TRUE(vtoken::OracleRsaVerify(now, e, "SHA1", h, sig));
            EXPECT_EQ(vtoken::FreeKeyIndexes(card_->files()), before);
            ExpectNoOrphans();
        }
    }
}

// A card that will not generate into key files that hold a key, whether
// it leaves them as they are or clears them first: without the user PIN
// the replacement falls back to the lowest free key index and ends with a
// working pair there. The erase of the old keys is tried and refused (no
// PIN), so the old index stays taken with no record naming it. Both
// generating entries.
TEST_F(Containers, AReplacementTheCardRefusesInPlaceTakesAFreeIndex) {
    const Bytes h = vtoken::Digest("SHA1", Bytes{'r', 'e', 'f', 'u', 's', 'e', 'd'});
    const struct {
        vtoken::OccupiedKeys how;
        bool old_keys_kept;
    } rows[] = {{vtoken::OccupiedKeys::kRefuse, true}, {vtoken::OccupiedKeys::kClearThenRefuse, false}};
    uint8_t i = 0;
    for (const auto& row : rows) {
        for (int with_blobs = 0; with_blobs < 2; ++with_blobs, ++i) {
            SCOPED_TRACE(std::to_string(static_cast<int>(row.how)) + (with_blobs != 0 ? " with blobs" : ""));
            const PairMaker pair(this, i, with_blobs != 0);
            const uint32_t spec = pair.spec;
            card_->SetOccupiedKeys(vtoken::OccupiedKeys::kOverwrite);
            ASSERT_EQ(TokenVerifyPin(1, reinterpret_cast<const uint8_t*>("tarnwick"), 8, 1), 0u);
            ASSERT_EQ(ContainerCreate(1, i, "occupied"), 0u);
            ASSERT_EQ(pair.Generate(), 0u);
            const uint8_t old = pair.KeyIndex();
            ASSERT_NE(old, 0);
            const uint16_t old_pub = static_cast<uint16_t>(0x8000 + old - 1);
            const Bytes old_file = Ef(old_pub);
            Bytes e;
            const Bytes first = PublicOf(i, spec, &e);
            // No PIN verified: the library tries the pair's own files first.
            uint8_t atr[32];
            uint32_t n = sizeof atr;
            ASSERT_EQ(HidReset(0, atr, &n), 0u);
            ASSERT_EQ(TokenUserPinVerified(1), 0);
            card_->SetOccupiedKeys(row.how);
            card_->TakeLog();
            ASSERT_EQ(pair.Generate(), 0u);
            std::vector<uint8_t> ins = Instructions(card_->TakeLog());
            EXPECT_EQ(std::count(ins.begin(), ins.end(), 0x46), 2) << "in place, then at a free index";
            EXPECT_EQ(std::count(ins.begin(), ins.end(), 0x39), 1) << "the erase tried";
            EXPECT_FALSE(card_->PinVerified(1));
            const uint8_t now = pair.KeyIndex();
            EXPECT_NE(now, 0);
            EXPECT_NE(now, old);
            const Bytes second = PublicOf(i, spec, &e);
            EXPECT_NE(second, first);
            ASSERT_EQ(TokenVerifyPin(1, reinterpret_cast<const uint8_t*>("tarnwick"), 8, 1), 0u);
            uint32_t rc = 0;
            Bytes sig = Sign(i, spec, 0, 0, h, &rc);
            ASSERT_EQ(rc, 0u);
            EXPECT_TRUE(vtoken::OracleRsaVerify(second, e, "SHA1", h, sig));
            if (row.old_keys_kept) {
                EXPECT_EQ(Ef(old_pub), old_file);
            } else {
                EXPECT_TRUE(std::all_of(Ef(old_pub).begin(), Ef(old_pub).end(), [](uint8_t x) { return x == 0; }));
            }
            ExpectOrphanedKeyIndex(old);
        }
    }
}

// A new secure session between the user PIN's verification and a
// replacement: the library no longer counts on the PIN, since a card may
// tie it to the session it was verified in, and the new pair takes the
// pair's own key index with no erase sent. Here the card lost the session
// and the library negotiated again inside the next secure command.
TEST_F(Containers, ANewSessionEndsTheVerifiedMark) {
    const Bytes h = vtoken::Digest("SHA1", Bytes{'s', 'e', 's', 's', 'i', 'o', 'n'});
    ASSERT_EQ(ContainerCreate(1, 0, "session"), 0u);
    ASSERT_EQ(ContainerGenAsymKeyPair(1, 0, 1024, 0x2400), 0u);
    const uint8_t own = Info(0).sig_key_index;
    ASSERT_NE(own, 0);
    Bytes e;
    const Bytes first = PublicOf(0, kSig, &e);
    ASSERT_EQ(TokenUserPinVerified(1), 1);
    card_->DropSessions();
    g_traces.clear();
    uint32_t rc = 0;
    Bytes sig = Sign(0, kSig, 0, 0, h, &rc);  // verification is card-wide here: it still signs
    ASSERT_EQ(rc, 0u);
    EXPECT_TRUE(vtoken::OracleRsaVerify(first, e, "SHA1", h, sig));
    EXPECT_TRUE(TracesContain("negotiating again"));
    EXPECT_EQ(TokenUserPinVerified(1), 0);
    const std::string before = vtoken::FreeKeyIndexes(card_->files());
    card_->TakeLog();
    ASSERT_EQ(ContainerGenAsymKeyPair(1, 0, 1024, 0x2400), 0u);
    std::vector<uint8_t> ins = Instructions(card_->TakeLog());
    EXPECT_EQ(std::count(ins.begin(), ins.end(), 0x46), 1);
    EXPECT_EQ(std::count(ins.begin(), ins.end(), 0x39), 0) << "an erase";
    EXPECT_EQ(Info(0).sig_key_index, own);
    EXPECT_EQ(vtoken::FreeKeyIndexes(card_->files()), before);
    const Bytes second = PublicOf(0, kSig, &e);
    EXPECT_NE(second, first);
    sig = Sign(0, kSig, 0, 0, h, &rc);
    ASSERT_EQ(rc, 0u);
    EXPECT_TRUE(vtoken::OracleRsaVerify(second, e, "SHA1", h, sig));
    ExpectNoOrphans();
}

// The card's session ends between the user PIN's verification and a
// replacement: the library, still counting on the PIN, generates at a free
// key index (negotiating again) and records the new pair, and then the
// card refuses the erase of the old keys (6982, as a card that ties the
// PIN to its session would). The replacement has succeeded and says so:
// the new pair signs, the refusal is traced, and only the old index stays
// taken with no record naming it. Both generating entries.
TEST_F(Containers, AnEraseRefusedAfterTheNewPairIsRecordedIsNoFailure) {
    const Bytes h = vtoken::Digest("SHA1", Bytes{'k', 'e', 'p', 't'});
    for (int with_blobs = 0; with_blobs < 2; ++with_blobs) {
        SCOPED_TRACE(with_blobs);
        const uint8_t i = static_cast<uint8_t>(with_blobs);
        const PairMaker pair(this, i, with_blobs != 0);
        const uint32_t spec = pair.spec;
        ASSERT_EQ(TokenVerifyPin(1, reinterpret_cast<const uint8_t*>("tarnwick"), 8, 1), 0u);
        ASSERT_EQ(ContainerCreate(1, i, "erase-refused"), 0u);
        ASSERT_EQ(pair.Generate(), 0u);
        const uint8_t old = pair.KeyIndex();
        ASSERT_NE(old, 0);
        Bytes e;
        const Bytes first = PublicOf(i, spec, &e);
        ASSERT_EQ(TokenUserPinVerified(1), 1);
        card_->DropSessions();
        card_->faults().sw_ins = 0x39;
        card_->faults().sw_at_command = 1;
        card_->faults().sw = 0x6982;
        card_->TakeLog();
        g_traces.clear();
        EXPECT_EQ(pair.Generate(), 0u);
        std::vector<uint8_t> ins = Instructions(card_->TakeLog());
        EXPECT_EQ(std::count(ins.begin(), ins.end(), 0x46), 1);
        EXPECT_EQ(std::count(ins.begin(), ins.end(), 0x39), 1) << "the erase tried";
        EXPECT_EQ(card_->faults().sw_at_command, 0u) << "the erase was not refused";
        card_->faults().sw_ins = 0;
        EXPECT_TRUE(TracesContain("was not erased"));
        const uint8_t now = pair.KeyIndex();
        EXPECT_NE(now, 0);
        EXPECT_NE(now, old);
        const Bytes second = PublicOf(i, spec, &e);
        EXPECT_NE(second, first);
        ASSERT_EQ(TokenVerifyPin(1, reinterpret_cast<const uint8_t*>("tarnwick"), 8, 1), 0u);
        uint32_t rc = 0;
        Bytes sig = Sign(i, spec, 0, 0, h, &rc);
        ASSERT_EQ(rc, 0u);
        EXPECT_TRUE(vtoken::OracleRsaVerify(second, e, "SHA1", h, sig));
        ExpectOrphanedKeyIndex(old);
    }
}

// The envelope import replaces the exchange pair's keys in order: the old
// key files are erased before the record names the new ones, and only
// when the pair held a private key.
TEST_F(Containers, EnvelopeImportErasesTheOldExchangeKeysBeforeTheRecord) {
    for (int held_private = 1; held_private >= 0; --held_private) {
        SCOPED_TRACE(held_private);
        const uint8_t i = static_cast<uint8_t>(held_private);
        ASSERT_EQ(ContainerCreate(1, i, "envelope"), 0u);
        vtoken::RsaKey old = vtoken::RsaGenerate(1024);
        RsaKeyRecord rec = RecordOf(old);
        ASSERT_EQ(ContainerImportRsaPubKey(1, i, kExch, &rec), 0u);
        if (held_private != 0) {
            ASSERT_EQ(ContainerImportRsaPriKey(1, i, kExch, &rec), 0u);
        }
        const uint8_t old_index = Info(i).exch_key_index;
        ASSERT_NE(old_index, 0);
        Bytes n, e;
        std::vector<Bytes> parts;
        CosEnvelopeRecord env = Envelope(1024, &n, &e, &parts);
        commands_.clear();
        ASSERT_EQ(ContainerImportEnvelopedKey(1, i, 1, &env, nullptr), 0u);
        // Plain commands: the erase of the old pair (80 39) and the
        // record's write, the one write into the root file's public area.
        const size_t sent = commands_.size();
        size_t erase = sent, record = sent;
        for (size_t c = 0; c < sent; ++c) {
            const Bytes& x = commands_[c];
            if (x.size() >= 2 && x[0] == 0x80 && x[1] == 0x39) {
                erase = c;
            }
            if (x.size() >= 4 && (x[1] == 0xD6) && (x[2] << 8 | x[3]) >= 1185) {
                record = c;
            }
        }
        ASSERT_LT(record, sent);
        const ContainerInfo r = Info(i);
        EXPECT_NE(r.exch_key_index, old_index);
        EXPECT_EQ(PublicOf(i, kExch, &e), n);
        const uint16_t old_pub = static_cast<uint16_t>(0x8000 + old_index - 1);
        const bool old_zero = std::all_of(Ef(old_pub).begin(), Ef(old_pub).end(), [](uint8_t x) { return x == 0; });
        if (held_private != 0) {
            ASSERT_LT(erase, sent) << "the old pair was not erased";
            EXPECT_LT(erase, record);
            EXPECT_TRUE(old_zero);
            ExpectNoOrphans();
        } else {
            // A public key alone is not erased: its file stays (named by
            // no record).
            EXPECT_EQ(erase, sent);
            EXPECT_FALSE(old_zero);
            EXPECT_NE(Orphans().find("key index " + std::to_string(old_index - 1)), std::string::npos) << Orphans();
        }
    }
}

// A record whose certificate length is not its certificate entry's (a
// hostile section or card): its certificate is refused with 17 and length
// 0, never reported for a caller to allocate.
TEST_F(Containers, ACertificateLengthBeyondItsEntryIsRefused) {
    ASSERT_EQ(ContainerCreate(1, 0, "hostile"), 0u);
    Bytes cert = vtoken::RandomBytes(600);
    ASSERT_EQ(ContainerWriteCert(1, 0, kSig, cert.data(), 600), 0u);
    const struct {
        uint32_t len, rc;
    } rows[] = {{600, 0}, {599, 0}, {601, CONTAINER_E_MALFORMED}, {1024, CONTAINER_E_MALFORMED},
                {16384, CONTAINER_E_MALFORMED}, {16385, CONTAINER_E_MALFORMED}, {3520188881u, CONTAINER_E_MALFORMED}};
    const ContainerInfo base = Info(0);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.len);
        ContainerInfo r = base;
        r.sig_cert_len = row.len;
        ASSERT_EQ(_SetContainerInfo(1, 0, &r), 0u);
        uint32_t len = 12345;
        EXPECT_EQ(ContainerReadCert(1, 0, kSig, nullptr, &len), row.rc);
        EXPECT_EQ(len, row.rc == 0 ? row.len : 0u);
        Bytes got(600);
        len = 600;
        EXPECT_EQ(ContainerReadCert(1, 0, kSig, got.data(), &len), row.rc);
        if (row.rc == 0) {
            EXPECT_EQ(len, row.len);
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + row.len, cert.begin()));
        }
    }
}

// ContainerDelete and ContainerDeleteBlob: each form against each pair
// content, the record and the card's files after it, and the orphan check.
TEST_F(Containers, DeleteTableLeavesNoOrphans) {
    enum Content { kKeysOnly, kKeysAndCert, kKeysCertBlobs };
    const struct {
        bool blob;  // ContainerDeleteBlob, else ContainerDelete
        uint32_t spec, what;
        bool record_gone, sig_keys, sig_cert, exch_keys;
    } rows[] = {
        {false, 0, 0x33, true, false, false, false},
        {false, 0, 0x12, false, false, true, true},
        {false, 0, 0x22, false, true, false, true},
        {false, 0, 0x32, false, false, false, true},  // the exchange pair still has its private key
        {false, 0, 0x11, false, true, true, false},
        {false, 0, 0x31, false, true, true, false},
        {false, 0, 0x10, false, true, true, true},   // no pair named: nothing
        {true, kSig, 1, false, true, true, true},
        {true, kSig, 2, false, true, true, true},
        {true, kSig, 4, false, true, false, true},
        {true, kSig, 8, true, false, false, false},
    };
    for (int content = kKeysOnly; content <= kKeysCertBlobs; ++content) {
        for (const auto& row : rows) {
            SCOPED_TRACE(testing::Message() << "content " << content << " blob " << row.blob << " what " << row.what);
            ASSERT_EQ(ContainerCreate(1, 0, "table"), 0u);
            ASSERT_EQ(ContainerGenAsymKeyPair(1, 0, 1024, 0x2400), 0u);
            ASSERT_EQ(ContainerGenAsymKeyPair(1, 0, 1024, 0xA400), 0u);
            Bytes cert = vtoken::RandomBytes(600);
            if (content >= kKeysAndCert) {
                ASSERT_EQ(ContainerWriteCert(1, 0, kSig, cert.data(), 600), 0u);
            }
            if (content == kKeysCertBlobs) {
                Bytes b = vtoken::RandomBytes(70);
                ASSERT_EQ(ContainerImportPubKeyBlob(1, 0, kSig, nullptr, b.data(), 70), 0u);
                ASSERT_EQ(ContainerImportPriKeyBlob(1, 0, kSig, nullptr, b.data(), 70), 0u);
                ASSERT_EQ(ContainerWriteCertBlob(1, 0, kSig, nullptr, 0, b.data(), 70), 0u);
                ASSERT_EQ(ContainerImportPubKeyBlob(1, 0, kExch, nullptr, b.data(), 70), 0u);
            }
            ExpectNoOrphans();
            uint8_t sig_k = Info(0).sig_key_index - 1;
            uint32_t rc = row.blob ? ContainerDeleteBlob(1, 0, row.spec, row.what) : ContainerDelete(1, 0, row.what);
            ASSERT_EQ(rc, 0u);
            ExpectNoOrphans();
            ContainerInfo r = Info(0);
            if (row.record_gone) {
                ContainerInfo zero{};
                EXPECT_EQ(memcmp(&r, &zero, sizeof r), 0);
            } else {
                EXPECT_STREQ(r.name, "table");
                EXPECT_EQ(r.sig_key_index != 0, row.sig_keys);
                // A deleted blob takes its bit, its length and its file.
                if (row.blob && row.what == 1) {
                    EXPECT_EQ(r.sig_pub_flags, 0);
                    EXPECT_EQ(r.sig_pub_blob_len, 0u);
                }
                if (row.blob && row.what == 2) {
                    EXPECT_EQ(r.sig_pri_flags, 0);
                    EXPECT_EQ(r.sig_pri_blob_len, 0u);
                }
                if (row.blob && row.what == 4) {
                    EXPECT_EQ(r.sig_cert_flags, 0);
                    EXPECT_EQ(r.sig_cert_blob_len, 0u);
                }
                EXPECT_EQ((r.sig_cert_flags & 1) != 0, row.sig_cert && content >= kKeysAndCert);
                EXPECT_EQ(r.exch_key_index != 0, row.exch_keys);
            }
            // An erased private key no longer signs on the card.
            if (Info(0).sig_key_index == 0) {
                uint8_t sig[256];
                uint32_t n = sizeof sig;
                Bytes h = vtoken::Digest("SHA1", Bytes{1});
                EXPECT_EQ(CosSignHashId(1, 0, static_cast<uint16_t>(0x9000 + sig_k), h.data(), 20, sig, &n),
                          0x80616A88u);
            }
            // Clear the record for the next row.
            ASSERT_EQ(ContainerDelete(1, 0, 0x33), 0u);
            ExpectNoOrphans();
        }
    }
}

TEST_F(Containers, EdgeCases) {
    std::string n63(63, 'x'), n64(64, 'x');
    EXPECT_EQ(ContainerCreate(1, 0, n63.c_str()), 0u);
    EXPECT_EQ(ContainerCreate(1, 1, n64.c_str()), CONTAINER_E_NAME_LONG);
    ASSERT_EQ(ContainerCreate(1, 2, "Alpha"), 0u);
    uint8_t idx = 0xFF;
    EXPECT_EQ(ContainerFind(1, "alpha", &idx), CONTAINER_E_NOT_FOUND);  // case-sensitive
    EXPECT_EQ(ContainerFind(1, "", &idx), CONTAINER_E_NOT_FOUND);       // empty records skipped
    ASSERT_EQ(ContainerFind(1, "Alpha", &idx), 0u);
    EXPECT_EQ(idx, 2);
    ASSERT_EQ(ContainerFind(1, n63.c_str(), &idx), 0u);
    EXPECT_EQ(idx, 0);
    ASSERT_EQ(ContainerFindFree(1, &idx), 0u);
    EXPECT_EQ(idx, 1);
    uint32_t count = 0;
    ASSERT_EQ(ContainerEnum(1, nullptr, &count), 0u);
    EXPECT_EQ(count, 4u);
    ContainerInfo r{};
    EXPECT_EQ(ContainerGetInfo(1, 4, &r), CONTAINER_E_NOT_FOUND);
    EXPECT_EQ(ContainerReadPubKey(1, 2, 3, nullptr), 4u);

    // Certificates: null buffer, one byte short, a second write.
    ASSERT_EQ(ContainerGenAsymKeyPair(1, 2, 1024, 0x2400), 0u);
    Bytes cert = vtoken::RandomBytes(777), got(777);
    uint32_t len = 0;
    EXPECT_EQ(ContainerReadCert(1, 2, kSig, nullptr, &len), CONTAINER_E_NO_CERT);
    ASSERT_EQ(ContainerWriteCert(1, 2, kSig, cert.data(), 777), 0u);
    EXPECT_EQ(ContainerWriteCert(1, 2, kSig, cert.data(), 777), CONTAINER_E_EXISTS);
    ASSERT_EQ(ContainerReadCert(1, 2, kSig, nullptr, &len), 0u);
    EXPECT_EQ(len, 777u);
    len = 776;
    EXPECT_EQ(ContainerReadCert(1, 2, kSig, got.data(), &len), CONTAINER_E_SMALL);
    EXPECT_EQ(len, 0u);
    len = 777;
    ASSERT_EQ(ContainerReadCert(1, 2, kSig, got.data(), &len), 0u);
    EXPECT_EQ(got, cert);

    // Create over a record with keys or a certificate: 22.
    EXPECT_EQ(ContainerCreate(1, 2, "again"), CONTAINER_E_EXISTS);

    // An import reuses the pair's index even when the range is full.
    ASSERT_EQ(ContainerGenAsymKeyPair(1, 0, 1024, 0x2400), 0u);
    ASSERT_EQ(ContainerCreate(1, 1, "fill"), 0u);
    ASSERT_EQ(ContainerGenAsymKeyPair(1, 1, 1024, 0x2400), 0u);
    ASSERT_EQ(ContainerCreate(1, 3, "fill2"), 0u);
    ASSERT_EQ(ContainerGenAsymKeyPair(1, 3, 1024, 0x2400), 0u);
    uint8_t k = 0;
    EXPECT_EQ(FindFreeKeyIndex(1, 2, &k), 24u);
    EXPECT_EQ(ContainerGenAsymKeyPair(1, 3, 1024, 0xA400), 24u);
    vtoken::RsaKey ok = vtoken::RsaGenerate(1024);
    RsaKeyRecord rec{};
    rec.bits = 1024;
    memcpy(rec.modulus, ok.n.data(), 128);
    rec.exponent_len = static_cast<uint32_t>(ok.e.size());
    memcpy(rec.exponent, ok.e.data(), ok.e.size());
    memcpy(rec.primes[0], ok.p.data(), 64);
    memcpy(rec.primes[1], ok.q.data(), 64);
    memcpy(rec.prime_exponents[0], ok.dp.data(), 64);
    memcpy(rec.prime_exponents[1], ok.dq.data(), 64);
    memcpy(rec.coefficient, ok.qinv.data(), 64);
    uint8_t before = Info(1).sig_key_index;
    ASSERT_EQ(ContainerImportRsaPubKey(1, 1, kSig, &rec), 0u);
    ASSERT_EQ(ContainerImportRsaPriKey(1, 1, kSig, &rec), 0u);
    EXPECT_EQ(Info(1).sig_key_index, before);
    rec.bits = 1536;
    EXPECT_EQ(ContainerImportRsaPriKey(1, 1, kSig, &rec), CONTAINER_E_KEY_SIZE);
    rec.bits = 1024;
    Bytes h = vtoken::Digest("SHA1", Bytes{9});
    uint32_t rc = 0;
    Bytes sig = Sign(1, kSig, 0, 0, h, &rc);
    ASSERT_EQ(rc, 0u);
    EXPECT_TRUE(vtoken::OracleRsaVerify(ok.n, ok.e, "SHA1", h, sig));
    // No private-key bytes in any trace, and none crossed USB in plain
    // (the SM2 channel's wrapped commands are recorded as 80 33 53 4D).
    for (const Bytes& part : {ok.p, ok.q, ok.dp, ok.dq, ok.qinv}) {
        EXPECT_FALSE(TracesContain(Hex(Bytes(part.begin(), part.begin() + 16))));
        for (const Bytes& c : commands_) {
            EXPECT_TRUE(std::search(c.begin(), c.end(), part.begin(), part.begin() + 16) == c.end());
        }
    }

    // Generation arguments.
    EXPECT_EQ(ContainerGenAsymKeyPair(1, 3, 1536, 0x2400), CONTAINER_E_KEY_SIZE);
    EXPECT_EQ(ContainerGenAsymKeyPair(1, 3, 1024, 0x3E00), 4u);
    EXPECT_EQ(ContainerGenAsymKeyPair(13, 3, 1024, 0x2400), 4u);

    // 0x32 on a container without an exchange pair removes the record.
    ASSERT_EQ(ContainerDelete(1, 3, 0x32), 0u);
    ContainerInfo zero{};
    r = Info(3);
    EXPECT_EQ(memcmp(&r, &zero, sizeof r), 0);

    // A name-only record (the new-key-set path after deleting its keys) is
    // reused, its blob files gone.
    Bytes b = vtoken::RandomBytes(40);
    ASSERT_EQ(ContainerDeleteKeyPair(1, 1), 0u);
    ASSERT_EQ(ContainerImportPubKeyBlob(1, 1, kExch, nullptr, b.data(), 40), 0u);
    EXPECT_EQ(Info(1).exch_pub_flags, CONTAINER_FLAG_BLOB);  // no key: only the blob bit
    ASSERT_EQ(ContainerCreate(1, 1, "reused"), 0u);
    uint32_t bl = 0;
    EXPECT_EQ(ContainerReadPubKeyBlob(1, 1, kExch, nullptr, &bl), CONTAINER_E_ABSENT);
    ExpectNoOrphans();

    // SM2 pair: size 0, SM2 flag 1, 64-byte signatures.
    ASSERT_EQ(ContainerDelete(1, 0, 0x33), 0u);
    ASSERT_EQ(ContainerCreate(1, 0, "sm2"), 0u);
    ASSERT_EQ(ContainerGenAsymKeyPair(1, 0, 256, 0x3E00), 0u);
    r = Info(0);
    EXPECT_EQ(r.sig_size, 0);
    EXPECT_EQ(r.sig_sm2, 1);
    uint32_t need = 0;
    ASSERT_EQ(ContainerAsymSign(1, 0, kSig, 1, 6, h.data(), 20, nullptr, &need), 0u);
    EXPECT_EQ(need, 64u);
    ExpectNoOrphans();
}

TEST_F(Containers, BlobsRoundTripWithTheirCodes) {
    ASSERT_EQ(ContainerCreate(1, 1, "blobs"), 0u);
    Bytes a = vtoken::RandomBytes(33), b = vtoken::RandomBytes(300);
    ASSERT_EQ(ContainerGenKeyPairWithBlobs(1, 1, 1024, kExch, a.data(), 33, b.data(), 300), 0u);
    ContainerInfo r = Info(1);
    EXPECT_EQ(r.exch_pub_flags, 3);
    EXPECT_EQ(r.exch_pri_flags, 3);
    EXPECT_EQ(r.exch_key_index, 5);
    Bytes e;
    Bytes n = PublicOf(1, kExch, &e);
    EXPECT_EQ(r.exch_pri_blob_len, 300u + 128u + e.size() + 16u);
    uint32_t len = 0;
    ASSERT_EQ(ContainerReadPubKeyBlob(1, 1, kExch, nullptr, &len), 0u);
    EXPECT_EQ(len, 33u);
    Bytes got(32);
    len = 32;
    EXPECT_EQ(ContainerReadPubKeyBlob(1, 1, kExch, got.data(), &len), CONTAINER_E_BLOB_SMALL);
    EXPECT_EQ(len, 33u);
    got.resize(33);
    ASSERT_EQ(ContainerReadPubKeyBlob(1, 1, kExch, got.data(), &len), 0u);
    EXPECT_EQ(got, a);
    got.resize(r.exch_pri_blob_len);
    len = r.exch_pri_blob_len;
    ASSERT_EQ(ContainerReadPriKeyBlob(1, 1, kExch, got.data(), &len), 0u);
    EXPECT_TRUE(std::equal(b.begin(), b.end(), got.begin()));
    EXPECT_EQ(TokenLe32(&got[300]), 0x120u);
    EXPECT_EQ(TokenLe32(&got[304]), 128u);
    EXPECT_TRUE(std::equal(n.begin(), n.end(), got.begin() + 308));
    EXPECT_EQ(TokenLe32(&got[436]), 0x122u);
    len = 0;
    EXPECT_EQ(ContainerReadCertBlob(1, 1, kExch, nullptr, &len), CONTAINER_E_ABSENT);
    Bytes cert = vtoken::RandomBytes(500), cb = vtoken::RandomBytes(20);
    ASSERT_EQ(ContainerWriteCertBlob(1, 1, kExch, cert.data(), 500, cb.data(), 20), 0u);
    EXPECT_EQ(Info(1).exch_cert_flags, 3);
    got.resize(20);
    len = 20;
    ASSERT_EQ(ContainerReadCertBlob(1, 1, kExch, got.data(), &len), 0u);
    EXPECT_EQ(got, cb);
    uint8_t present = 0, blob = 0;
    ASSERT_EQ(ContainerCertFlags(1, 1, kExch, &present, &blob), 0u);
    EXPECT_EQ(present + blob, 2);
    ASSERT_EQ(ContainerPriKeyFlags(1, 1, kSig, &present, &blob), 0u);
    EXPECT_EQ(present + blob, 0);
    EXPECT_EQ(ContainerDeleteBlob(1, 1, kExch, 3), 4u);
    ExpectNoOrphans();
    ASSERT_EQ(ContainerDeleteBlob(1, 1, kExch, 4), 0u);
    EXPECT_EQ(Info(1).exch_cert_flags, 0);
    ExpectNoOrphans();
    uint8_t f = 0, fe = 0, fs = 0;
    ASSERT_EQ(ContainerFindFreeAndKeyIdx(1, &f, &fe, &fs), 0u);
    EXPECT_EQ(f, 0);
}

// Bad arguments give their codes before anything reaches the card.
TEST_F(Containers, BadArgumentsAreRefusedBeforeAnythingIsSent) {
    ASSERT_EQ(ContainerCreate(1, 0, "args"), 0u);
    card_->TakeLog();
    uint8_t buf[300];
    uint32_t n = sizeof buf;
    const uint8_t param[100] = {};
    RsaKeyRecord key{};
    key.bits = 1536;
    const struct {
        const char* what;
        uint32_t rc, want;
    } rows[] = {
        {"slot 13", ContainerGetInfo(13, 0, nullptr), 4},
        {"spec 3 read", ContainerReadPubKey(1, 0, 3, &key), 4},
        {"spec 0 sign", ContainerAsymSign(1, 0, 0, 0, 0, buf, 20, buf, &n), 4},
        {"mode 2 sign", ContainerAsymSign(1, 0, 2, 2, 0, buf, 20, buf, &n), 4},
        {"spec 3 cert", ContainerWriteCert(1, 0, 3, buf, 10), 4},
        {"spec 3 blob", ContainerReadPubKeyBlob(1, 0, 3, buf, &n), 4},
        {"blob what 16", ContainerDeleteBlob(1, 0, 2, 16), 4},
        {"bits 512", ContainerGenAsymKeyPair(1, 0, 512, 0x2400), 261},
        {"alg 0x6610", ContainerGenAsymKeyPair(1, 0, 2048, 0x6610), 4},
        {"import 1536", ContainerImportRsaPriKey(1, 0, 2, &key), 261},
        {"blobs 4096", ContainerGenKeyPairWithBlobs(1, 0, 4096, 2, buf, 1, buf, 1), 261},
        {"no key to sign", ContainerAsymSign(1, 0, 2, 0, 0, buf, 20, buf, &n), 21},
        {"no key to export", ContainerExportPubKey(1, 0, 1, buf, &n), 21},
        {"no key to decrypt", ContainerAsymPriDecryptEx(1, 0, 1, 1, param, buf, 200, buf, &n), 21},
        {"sign hash bad hid", SlotSignHash(1, 0, 2, 7, buf, 20, 0, buf, &n), 4},
        {"sign hash slot 13", SlotSignHash(13, 0, 2, 0, buf, 20, 0, buf, &n), 4},
        {"sign hash no key", SlotSignHash(1, 0, 2, 0, buf, 20, 0, buf, &n), 21},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.rc, row.want) << row.what;
    }
    EXPECT_TRUE(card_->TakeLog().empty());
}

TEST_F(Containers, MalformedRecordsAreRefused) {
    ASSERT_EQ(ContainerCreate(1, 0, "bad"), 0u);
    ContainerInfo r = Info(0);
    r.sig_key_index = 9;  // above K
    ASSERT_EQ(_SetContainerInfo(1, 0, &r), 0u);
    uint32_t count = 0;
    EXPECT_EQ(ContainerEnum(1, nullptr, &count), CONTAINER_E_MALFORMED);
    r.sig_key_index = 0;
    r.exch_cert_entry = 9;
    ASSERT_EQ(_SetContainerInfo(1, 0, &r), 0u);
    EXPECT_EQ(ContainerGetInfo(1, 0, &r), CONTAINER_E_MALFORMED);
    // A full 64-byte name without its NUL is compared within the field.
    r.exch_cert_entry = 0;
    memset(r.name, 'y', 64);
    ASSERT_EQ(_SetContainerInfo(1, 0, &r), 0u);
    uint8_t idx = 0;
    std::string n64(64, 'y');
    EXPECT_EQ(ContainerFind(1, n64.c_str(), &idx), 0u);
    EXPECT_EQ(ContainerFind(1, (n64 + "y").c_str(), &idx), CONTAINER_E_NOT_FOUND);
    // Writing beyond the directory file gives 20.
    EXPECT_EQ(_SetContainerInfo(1, 4, &r), 20u);
}

}  // namespace
