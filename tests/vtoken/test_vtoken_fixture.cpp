// Fixture builder: personalised cards for every profile, read back through
// the card's own commands as a host would, and the corrupt variants.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <filesystem>

#include "tests/vtoken/fixture/fixture.h"
#include "tests/vtoken/server/persist.h"
#include "tests/vtoken/test_util.h"

namespace vtoken {
namespace {

// Assembles a little-endian 32-bit value from four bytes starting at off, so the caller must keep
// off + 3 inside b; for example, bytes 48 00 00 00 give 72.
uint32_t Le32(const Bytes& b, size_t off) {
    return static_cast<uint32_t>(b[off]) | static_cast<uint32_t>(b[off + 1]) << 8 |
           static_cast<uint32_t>(b[off + 2]) << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
}

// Owns a card and a HostHalf wired to that card's feature calls, so tests reach the card only
// through host-side framing.
struct Loaded {
    explicit Loaded(std::unique_ptr<Card> c) : card(std::move(c)) {
        FeatureIo io;
        // Both lambdas capture this and reach the card through this object, so they stay valid
        // only while this Loaded lives at the same address.
        io.set = [this](const uint8_t* f, size_t n) { return card->SetFeature(f, n); };
        io.get = [this](uint8_t* b, size_t cap, size_t* n) { return card->GetFeature(b, cap, n); };
        // Answers every button request at once with no delay, so reads and signing below finish
        // without a press.
        card->SetButtonPolicy({ButtonMode::kAutoOk, 0});
        host = std::make_unique<HostHalf>(io);
    }
    // Selects fid, then reads len bytes from off in extended-length reads of at most 2048 bytes
    // each. For example, len 4096 at off 0 reads at 0 and then at 2048. The select status is not
    // checked, and any read status other than 9000 makes the whole result empty.
    Bytes Read(uint16_t fid, size_t off, size_t len) {
        Bytes data, out;
        uint16_t sw = 0;
        host->Send({0x00, 0xA4, 0x00, 0x00, 0x02, static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)}, false,
                   &data, &sw);
        while (out.size() < len) {
            size_t n = std::min<size_t>(len - out.size(), 2048);
            // The offset advances by the bytes actually received, so a short reply is continued by
            // the next read.
            size_t at = off + out.size();
            host->Send({0x80, 0xB0, static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at), 0x00,
                        static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)},
                       false, &data, &sw);
            if (sw != 0x9000) {
                return {};
            }
            out.insert(out.end(), data.begin(), data.end());
        }
        return out;
    }
    std::unique_ptr<Card> card;
    std::unique_ptr<HostHalf> host;
};

class VtokenFixture : public ::testing::TestWithParam<uint16_t> {};

TEST_P(VtokenFixture, PersonalisedCardReadsBackLikeAHostWould) {
    FixtureOptions opt;
    opt.version = GetParam();
    // Only profile B is built with an OU, and the check on each certificate's subject expects an
    // empty string for the other profiles.
    opt.ou = GetParam() == kVersionB ? "Enterprises" : "";
    Bytes ca_der;
    std::unique_ptr<Card> built = BuildFixture(opt, &ca_der);
    ASSERT_TRUE(built);
    // Through the directory form the server loads.
    char tmpl[] = "/tmp/vtoken-fixture-XXXXXX";
    // mkdtemp rewrites tmpl in place; the card is saved to disk and loaded back so the test covers
    // the same form the server reads.
    std::string dir = mkdtemp(tmpl);
    ASSERT_TRUE(SaveCardDir(*built, dir, nullptr));
    Loaded l(LoadCardDir(dir));
    // The directory is removed before any use of the loaded card.
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(l.card);
    ASSERT_EQ(l.host->Connect(), 0u);
    // After personalisation the factory PIN fails with 63C5, an ISO 7816 retry counter of 5, and
    // the configured PIN then succeeds.
    EXPECT_EQ(l.host->VerifyPin(1, kFactoryPin), 0x63C5);
    EXPECT_EQ(l.host->VerifyPin(1, opt.pin), 0x9000);

    // Bytes 151 and 152 of the root file hold the AA 55 marker, which the kNoMagic variant zeroes.
    Bytes root = l.Read(kFidRoot, 0, kRootSize);
    ASSERT_EQ(root.size(), kRootSize);
    EXPECT_EQ(root[151], 0xAA);
    EXPECT_EQ(root[152], 0x55);
    const unsigned char* p = ca_der.data();
    X509* ca = d2i_X509(nullptr, &p, static_cast<long>(ca_der.size()));
    ASSERT_NE(ca, nullptr);
    EVP_PKEY* ca_key = X509_get0_pubkey(ca);
    // Profiles at or above kVersionNewPins carry three key pairs; older profiles carry two.
    size_t pairs = GetParam() >= kVersionNewPins ? 3 : 2;
    struct {
        size_t record, base, cert_len;
    } where[] = {{0, 64, 72}, {0, 100, 108}, {1, 64, 72}};
    for (size_t i = 0; i < pairs; ++i) {
        // Records are 112 bytes wide and start at 1330; for example, pair 3 uses record 1 at 1442,
        // with its descriptor at 1506.
        size_t rec = 1330 + 112 * where[i].record;
        // Descriptor bytes +4, +5 and +6 hold the algorithm flag (1 takes the SM2 path), the
        // one-based key index and the one-based certificate entry.
        uint8_t index = static_cast<uint8_t>(root[rec + where[i].base + 5] - 1);
        bool sm2 = root[rec + where[i].base + 4] == 1;
        uint8_t entry = root[rec + where[i].base + 6];
        uint32_t cert_len = Le32(root, rec + where[i].cert_len);
        ASSERT_GE(entry, 1);
        // Bitmaps in area B name the key files.
        EXPECT_TRUE(root[353 + (index >> 3)] & (1u << (index & 7)));
        // Certificate through the directory at 153.
        size_t e = 153 + 8 + 8 * (entry - 1u);
        uint32_t mask = Le32(root, e);
        ASSERT_EQ(Le32(root, e + 4), cert_len);
        // The lowest set bit of the mask picks the first 512-byte block, and the certificate is
        // read contiguously from that block.
        int first = __builtin_ctz(mask);
        Bytes cert = l.Read(kFidCertBlocks, 512u * static_cast<unsigned>(first), cert_len);
        p = cert.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.size()));
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(X509_verify(x, ca_key), 1);
        char ou[64] = {};
        // The call returns -1 when the subject has no OU, and the length check maps that case to
        // an empty string.
        int ou_len = X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_organizationalUnitName, ou, sizeof ou);
        EXPECT_EQ(ou_len > 0 ? std::string(ou) : std::string(), opt.ou);
        // The certificate's key is the card's key: sign on the card, verify
        // with the certificate.
        Bytes hash = RandomBytes(32), sig;
        uint16_t sw = 0;
        // Lc 0x26 is 38: tag C0 with two bytes (90 and the key index) takes 4 bytes, and tag C1
        // with a 32-byte hash takes 34.
        Bytes cmd{0x80, 0x38, 0x01, 0x01, 0x00, 0x00, 0x26, 0xC0, 0x02, 0x90, index, 0xC1, 0x20};
        cmd.insert(cmd.end(), hash.begin(), hash.end());
        ASSERT_EQ(l.host->Send(cmd, true, &sig, &sw), 0u);
        ASSERT_EQ(sw, 0x9000);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(X509_get0_pubkey(x), nullptr);
        EVP_PKEY_verify_init(ctx);
        if (sm2) {
            // r||s to DER for OpenSSL.
            ECDSA_SIG* s = ECDSA_SIG_new();
            // SM2 signatures come back as 64 raw bytes, r then s, and are re-encoded as a DER
            // ECDSA_SIG.
            ECDSA_SIG_set0(s, BN_bin2bn(sig.data(), 32, nullptr), BN_bin2bn(sig.data() + 32, 32, nullptr));
            unsigned char* der = nullptr;
            int n = i2d_ECDSA_SIG(s, &der);
            EXPECT_EQ(EVP_PKEY_verify(ctx, der, static_cast<size_t>(n), hash.data(), hash.size()), 1);
            OPENSSL_free(der);
            ECDSA_SIG_free(s);
        } else {
            // For other keys, the signature bytes are passed as they are and SHA-256 is named as
            // the digest of the hash.
            EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
            EXPECT_EQ(EVP_PKEY_verify(ctx, sig.data(), sig.size(), hash.data(), hash.size()), 1);
        }
        EVP_PKEY_CTX_free(ctx);
        X509_free(x);
    }
    X509_free(ca);
    Bytes state, data;
    uint16_t sw = 0;
    // Sent as a secure command; the tag B9 query returns state bytes whose final byte is checked.
    ASSERT_EQ(l.host->Send({0x80, 0x33, 0x00, 0x00, 0x07, 0xB9, 0x05, 0x01, 0, 0, 0, 0}, true, &state, &sw), 0u);
    EXPECT_EQ(state.back(), 1);  // changed from the factory PIN
}

// Runs the round-trip test once for each of the three profiles.
INSTANTIATE_TEST_SUITE_P(Profiles, VtokenFixture, ::testing::Values(kVersionA, kVersionB, kVersionC));

TEST(VtokenFixtureVariants, CorruptImages) {
    struct {
        FixtureVariant v;
        size_t off;
        uint8_t value;
    } cases[] = {{FixtureVariant::kNoMagic, 151, 0}, {FixtureVariant::kVersion2, 0, 2},
                 {FixtureVariant::kBadGeometry, 69, 0x30}};
    for (const auto& c : cases) {
        FixtureOptions opt;
        opt.variant = c.v;
        std::unique_ptr<Card> card = BuildFixture(opt, nullptr);
        ASSERT_TRUE(card);
        EXPECT_EQ(card->files()[kFidRoot][c.off], c.value);
    }
    FixtureOptions opt;
    opt.variant = FixtureVariant::kNoRoot;
    Loaded l(BuildFixture(opt, nullptr));
    Bytes data;
    uint16_t sw = 0;
    // In the kNoRoot image, selecting file 3C7A gives 6A82, the ISO 7816 file-not-found status.
    ASSERT_EQ(l.host->Send({0x00, 0xA4, 0x00, 0x00, 0x02, 0x3C, 0x7A}, false, &data, &sw), 0u);
    EXPECT_EQ(sw, 0x6A82);
    FixtureVariant v;
    // The variant parser accepts the hyphenated name and rejects unknown text.
    EXPECT_TRUE(ParseFixtureVariant("bad-geometry", &v));
    EXPECT_FALSE(ParseFixtureVariant("nonsense", &v));
}

}  // namespace
}  // namespace vtoken
