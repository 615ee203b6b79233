// The slot operations and the exported table against the virtual token's
// card core (loopback, no server): the table's version matrix and slot
// refusal, the name and code tables, the token information, the PIN cache
// and its cipher, random numbers, label, time-out and raw commands.
#include "tests/slot/loopback_fixture.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "ii/slot/card/card_apdu.h"
#include "ii/slot/token/container.h"
#include "ii/slot/slot_api.h"
#include "ii/slot/slot_ops.h"
#include "ii/slot/token/token_fs.h"
#include "ii/slot/token/token_image.h"
#include "ii/slot/token/token_layer.h"
#include "ii/slot/token/token_layout.h"
#include "tests/slot/slot_table_client.h"
#include "tests/vtoken/core/fs_walk.h"

namespace {

constexpr uint32_t kMemory = vtoken::kDataMemory;
const uint8_t kFactory[] = {'t', 'a', 'r', 'n', 'w', 'i', 'c', 'k'};

// --- The table -----------------------------------------------------------

void** Entries(SlotFunctionList* t) { return reinterpret_cast<void**>(&t->SlotList); }

TEST(SlotTable, PlainCClientChecks) {
    char why[160] = "";
    EXPECT_EQ(SlotClientVersionMatrix(GetSlotFunctionList, why, sizeof why), 0) << why;
    SlotFunctionList t{};
    t.version = SLOT_TABLE_VERSION;
    ASSERT_EQ(GetSlotFunctionList(&t), 0u);
    EXPECT_EQ(SlotClientRefusesBadSlots(&t, why, sizeof why), 0) << why;
}

TEST(SlotTable, VersionMatrixWritesExactlyTheEntriesOfTheVersion) {
    void* const sentinel = reinterpret_cast<void*>(static_cast<uintptr_t>(0x5A5A5A5Au));
    const uint32_t versions[] = {0, 1, 2, 3, 4, 5, 0xF0000001u, 0xFFFFFFFFu};
    for (uint32_t v : versions) {
        SCOPED_TRACE(v);
        SlotFunctionList t;
        t.version = v;
        t.reserved = 0x77777777u;
        for (uint32_t i = 0; i < SLOT_TABLE_ENTRIES; ++i) {
            Entries(&t)[i] = sentinel;
        }
        ASSERT_EQ(GetSlotFunctionList(&t), 0u);
        EXPECT_EQ(t.version, 4u);
        EXPECT_EQ(t.reserved, 0x77777777u);
        uint32_t read = (v & 0xF0000000u) == 0xF0000000u ? 1 : v;
        for (uint32_t i = 0; i < SLOT_TABLE_ENTRIES; ++i) {
            bool written = i <= 38 || i == 44 || i >= 49 || ((i == 39 || i == 40) && read >= 2) ||
                           (i >= 41 && i <= 48 && read >= 3);
            EXPECT_EQ(Entries(&t)[i] != sentinel, written) << "entry " << i;
        }
    }
    EXPECT_EQ(GetSlotFunctionList(nullptr), 4u);
}

// --- Pure tables ---------------------------------------------------------

TEST(SlotTables, CharsetAndLanguageNamesBothWays) {
    const char* charsets[] = {"UTF-8", "GBK", "GB18030"};
    const char* languages[] = {"zh_CN", "en_US", "zh_TW"};
    for (uint8_t v = 0; v < 3; ++v) {
        EXPECT_STREQ(SlotCharsetName(v), charsets[v]);
        EXPECT_STREQ(SlotLanguageName(v), languages[v]);
        EXPECT_EQ(SlotCharsetValue(charsets[v]), v);
        EXPECT_EQ(SlotLanguageValue(languages[v]), v);
    }
    EXPECT_EQ(SlotLanguageValue("EN_us"), 1);
    EXPECT_EQ(SlotCharsetValue("utf-8"), -1);  // charsets compare exactly
    EXPECT_EQ(SlotCharsetName(3), nullptr);
    EXPECT_EQ(SlotLanguageValue("fr_FR"), -1);
    const uint8_t list[] = {2, 9, 0, 2, 1, 0, 1, 7};
    const struct {
        int languages, unique;
        uint32_t cap, names;
        const char* text;  // null: nothing written
    } rows[] = {
        {0, 1, 64, 3, "GB18030||UTF-8||GBK"},
        {1, 1, 20, 3, "zh_TW||zh_CN||en_US"},
        {1, 1, 8, 3, "zh_TW||"},  // bounded at the size
        {0, 0, 64, 6, "GB18030||UTF-8||GB18030||GBK||UTF-8||GBK"},
        {1, 0, 20, 6, "zh_TW||zh_CN||zh_TW"},
        {0, 0, 1, 6, ""},
        {0, 0, 0, 6, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.languages << r.unique << " cap " << r.cap);
        char out[64];
        memset(out, 0x7E, sizeof out);
        EXPECT_EQ(SlotJoinNames(list, sizeof list, r.languages, r.unique, out, r.cap), r.names);
        if (r.text == nullptr) {
            EXPECT_EQ(out[0], 0x7E);
        } else {
            EXPECT_STREQ(out, r.text);
        }
    }
    EXPECT_EQ(SlotJoinNames(list, sizeof list, 0, 0, nullptr, 64), 6u);
}

TEST(SlotTables, TimeoutCodes) {
    const struct {
        uint32_t seconds;
        uint8_t code;
    } rows[] = {{0, 0}, {127, 127}, {128, 0x82}, {300, 0x85}, {7619, 0xFE}, {7680, 0xFF}, {65535, 0xFF}};
    for (const auto& r : rows) {
        EXPECT_EQ(SlotTimeoutCode(r.seconds), r.code) << r.seconds;
    }
    EXPECT_EQ(SlotTimeoutSeconds(0x85), 300u);
    EXPECT_EQ(SlotTimeoutSeconds(127), 127u);
    EXPECT_EQ(SlotTimeoutSeconds(0xFF), 127u * 60u);
}

TEST(SlotTables, TokenInfoFromHeader) {
    uint8_t h[56] = {};
    h[0] = 1;
    h[1] = 7;
    h[2] = 0x12;
    memset(h + 4, 'L', 32);
    h[36] = 200;  // a length beyond the field
    h[44] = 0x0D;
    h[45] = 0x04;
    h[46] = 0x88;
    h[52] = 10;
    h[53] = 6;
    uint8_t params[16] = {};
    params[7] = 0xFF;
    params[8] = 0xFF;
    params[9] = 0xFF;
    TokenInfo t;
    SlotTokenInfoFromHeader(h, "0123456789ABCDEF", 1, 4, params, 1, 100, 50, 9000, &t);
    EXPECT_EQ(t.header0, 1);
    EXPECT_EQ(t.header1, 7);
    EXPECT_EQ(t.one, 1);
    EXPECT_EQ(t.label_len, 32u);
    EXPECT_EQ(t.label[31], 'L');
    EXPECT_STREQ(t.device_id, "0123456789ABCDEF");
    EXPECT_EQ(t.flags, 0x0088040Du);
    EXPECT_EQ(t.flags & 0x400u, 0x400u);
    EXPECT_EQ(t.header52, 10u);
    EXPECT_EQ(t.header53, 6u);
    EXPECT_EQ(t.free_total, 150u);
    EXPECT_EQ(t.total_memory, 9000u);
    EXPECT_EQ(t.capabilities, 0x30007u);
    EXPECT_EQ(t.tries_left, 4);
    EXPECT_EQ(t.device_info_flag, 1);
    params[7] = 1;
    params[8] = 2;
    params[9] = 2;
    SlotTokenInfoFromHeader(h, nullptr, 0, 4, params, 0, 0, 0, 0, &t);
    EXPECT_EQ(t.capabilities, 0x20003u);
    EXPECT_EQ(t.tries_left, 6);  // unknown
    EXPECT_EQ(t.header52, 0u);
    EXPECT_EQ(t.header53, 0u);
}

TEST(SlotTables, PinCacheCipherRoundTripAndWipe) {
    SlotOpsReset(3);
    const uint8_t pin[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    ASSERT_EQ(SlotPinCacheStore(3, pin, sizeof pin), 0u);
    uint32_t len = 0;
    const uint8_t* raw = SlotPinCacheBytes(3, &len);
    EXPECT_EQ(len, 9u);
    EXPECT_EQ(memmem(raw, 32, "12345678", 8), nullptr);  // enciphered
    uint8_t out[32] = {};
    uint32_t n = 8;
    EXPECT_EQ(SlotPinCacheLoad(3, out, &n), SLOT_RC_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 9u);
    EXPECT_EQ(out[0], 0);
    n = sizeof out;
    ASSERT_EQ(SlotPinCacheLoad(3, out, &n), 0u);
    EXPECT_EQ(n, 9u);
    EXPECT_EQ(memcmp(out, pin, 9), 0);
    n = 0;
    EXPECT_EQ(SlotPinCacheLoad(3, nullptr, &n), 0u);
    EXPECT_EQ(n, 9u);
    // A second store of the same PIN gives other bytes (a fresh IV).
    Bytes first(raw, raw + 16);
    ASSERT_EQ(SlotPinCacheStore(3, pin, sizeof pin), 0u);
    EXPECT_NE(Bytes(raw, raw + 16), first);
    EXPECT_EQ(SlotClearCachedPin(3), 0u);
    EXPECT_EQ(Bytes(raw, raw + 32), Bytes(32, 0));
    EXPECT_EQ(SlotPinCacheLoad(3, out, &n), SLOT_RC_NO_CACHED_PIN);
    uint8_t long_pin[33] = {};
    EXPECT_EQ(SlotPinCacheStore(3, long_pin, 33), 4u);
}

// A self-signed certificate of the subject CN=holder with the units that
// `units` adds after the CN.
template <typename Units>
Bytes SelfSignedHolder(long serial, Units units) {
    EVP_PKEY* key = EVP_RSA_gen(1024);
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("holder"), -1, -1,
                               0);
    units(name);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

// A self-signed certificate whose subject's first OU is the given value,
// encoded with the given ASN.1 type (for V_ASN1_SEQUENCE: the value is the
// whole encoding), then a second OU "Second".
Bytes CertWithOuValue(int type, const Bytes& value) {
    return SelfSignedHolder(8, [&](X509_NAME* name) {
        X509_NAME_add_entry_by_NID(name, NID_organizationalUnitName, type, value.data(),
                                   static_cast<int>(value.size()), -1, 0);
        X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Second"), -1,
                                   -1, 0);
    });
}

// The first OU values that are not "Enterprises" or "Units" although a
// copy of them cut at a zero byte, or their contents, read so.
struct OddUnit {
    const char* what;
    int type;
    Bytes value;
};
const OddUnit kOddUnits[] = {
    {"Enterprises and a zero byte", V_ASN1_UTF8STRING,
     {'E', 'n', 't', 'e', 'r', 'p', 'r', 'i', 's', 'e', 's', 0}},
    {"Units and a zero byte, then more", V_ASN1_PRINTABLESTRING, {'U', 'n', 'i', 't', 's', 0, 'X'}},
    {"a SEQUENCE holding Units", V_ASN1_SEQUENCE, {0x30, 0x05, 'U', 'n', 'i', 't', 's'}},
};

// A self-signed certificate with the given subject OU (none when empty).
Bytes CertWithOu(const char* ou) {
    return SelfSignedHolder(7, [&](X509_NAME* name) {
        if (ou[0] != 0) {
            X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(ou), -1, -1,
                                       0);
            X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Second"),
                                       -1, -1, 0);
        }
    });
}

TEST(SlotTables, FirstOrganisationalUnitOfTheSubject) {
    char ou[65];
    Bytes units = CertWithOu("Units");
    ASSERT_EQ(CertSubjectFirstOu(units.data(), static_cast<uint32_t>(units.size()), ou, sizeof ou), 0u);
    EXPECT_STREQ(ou, "Units");
    Bytes none = CertWithOu("");
    EXPECT_EQ(CertSubjectFirstOu(none.data(), static_cast<uint32_t>(none.size()), ou, sizeof ou), 21u);
    for (size_t cut : {size_t{0}, size_t{1}, size_t{20}, units.size() / 2, units.size() - 1}) {
        EXPECT_NE(CertSubjectFirstOu(units.data(), static_cast<uint32_t>(cut), ou, sizeof ou), 0u) << cut;
    }
    // The value is taken whole, zero bytes and all; a first unit that is
    // not a directory string is refused, not read as its contents.
    for (const OddUnit& c : kOddUnits) {
        Bytes cert = CertWithOuValue(c.type, c.value);
        const uint8_t* value = nullptr;
        uint32_t len = 0;
        const uint32_t rc = CertSubjectFirstOuValue(cert.data(), static_cast<uint32_t>(cert.size()), &value, &len);
        if (c.type == V_ASN1_SEQUENCE) {
            EXPECT_EQ(rc, 17u) << c.what;
            EXPECT_EQ(CertSubjectFirstOu(cert.data(), static_cast<uint32_t>(cert.size()), ou, sizeof ou), 17u)
                << c.what;
        } else {
            ASSERT_EQ(rc, 0u) << c.what;
            EXPECT_EQ(Bytes(value, value + len), c.value) << c.what;
        }
    }
}

// --- Against the card ----------------------------------------------------

class SlotOps : public Loopback {
protected:
    void Start(uint16_t version) {
        Open(version);
        card_->Personalise();
        if (version < vtoken::kVersionNewPins) {
            card_->LayOutImage();
        }
        SlotOpsReset(1);
        section_.assign(kMemory + SLOT_IMAGE_EXTRA, 0);
        ASSERT_EQ(TokenImageAttach(1, section_.data(), static_cast<uint32_t>(section_.size()), kMemory, 1), 0u);
        ASSERT_EQ(CreateShareMemoryFile(1, nullptr), 0u);
        table_.version = SLOT_TABLE_VERSION;
        ASSERT_EQ(GetSlotFunctionList(&table_), 0u);
        card_->TakeLog();
        commands_.clear();
    }
    void TearDown() override {
        SlotOpsReset(1);
        TokenImageDetach(1);
        Loopback::TearDown();
    }
    uint32_t Count(uint8_t ins) {
        uint32_t n = 0;
        for (const vtoken::LogEntry& e : card_->TakeLog()) {
            n += e.ins == ins ? 1 : 0;
        }
        return n;
    }
    // A container with a signature certificate of the given OU.
    void PutCertificate(const char* ou) { PutCertificate(CertWithOu(ou), 0); }
    void PutCertificate(const Bytes& cert, uint8_t index) {
        ASSERT_EQ(TokenVerifyPin(1, kFactory, sizeof kFactory, 1), 0u);
        const char name[] = {'V', 'T', '-', static_cast<char>('A' + index), 0};
        ASSERT_EQ(ContainerCreate(1, index, name), 0u);
        ASSERT_EQ(ContainerWriteCert(1, index, CONTAINER_SIGNATURE, cert.data(), static_cast<uint32_t>(cert.size())),
                  0u);
    }
    SlotFunctionList table_{};
    std::vector<uint8_t> section_;
};

TEST_F(SlotOps, EveryEntryRefusesBadSlotsWithoutTouchingTheCard) {
    Start(vtoken::kVersionC);
    SlotFunctionList& t = table_;
    uint8_t b[64] = {};
    uint32_t n = sizeof b;
    char text[64];
    SlotInfo infos[12];
    TokenInfo ti;
    ContainerInfo ci[16];
    (void)infos;
    for (uint32_t s : {0u, 13u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(s);
        EXPECT_EQ(t.SlotConnect(s, 0), 4u);
        EXPECT_EQ(t.SlotGetInfo(s, b), 4u);
        EXPECT_EQ(t.SlotInitToken(s, reinterpret_cast<uint32_t*>(b)), 4u);
        EXPECT_EQ(t.SlotChangePin(s, 1, b, 8, b, 8), 4u);
        EXPECT_EQ(t.SlotGetCharsetListUnsized(s, text), 4u);
        EXPECT_EQ(t.SlotGetCurrentCharset(s, b, b + 1), 4u);
        EXPECT_EQ(t.SlotSetCharset(s, "GBK"), 4u);
        EXPECT_EQ(t.SlotGetLanguageListUnsized(s, text), 4u);
        EXPECT_EQ(t.SlotSetLanguage(s, "en_US"), 4u);
        EXPECT_EQ(t.SlotSetSharedText(s, nullptr), 4u);
        EXPECT_EQ(t.SlotClearCachedPin(s), 4u);
        EXPECT_EQ(t.SlotSetCustomData(s, b), 4u);
        EXPECT_EQ(t.SlotGetTokenInfo(s, &ti), 4u);
        EXPECT_EQ(t.ContainerEnum(s, reinterpret_cast<struct ContainerInfo*>(ci), &n), 4u);
        EXPECT_EQ(t.ContainerReadCert(s, 0, 1, nullptr, &n), 4u);
        EXPECT_EQ(t.SlotSetLabel(s, b, 4), 4u);
        EXPECT_EQ(t.SlotGetCachedPin(s, b, &n), 4u);
        EXPECT_EQ(t.SlotVerifyPin(s, 1, b, 8), 4u);
        EXPECT_EQ(t.ContainerFindFree(s, b), 4u);
        EXPECT_EQ(t.ContainerDelete(s, 0, 0), 4u);
        EXPECT_EQ(t.SlotSetLanguageType(s), 4u);
        EXPECT_EQ(t.SlotGetCharsetList(s, text, sizeof text), 4u);
        EXPECT_EQ(t.SlotGetLanguageList(s, text, sizeof text), 4u);
        EXPECT_EQ(t.ContainerGenAsymKeyPair(s, 0, 1024, 0x2400), 4u);
        EXPECT_EQ(t.SlotDisconnect(static_cast<int32_t>(s)), 4u);
        EXPECT_EQ(t.SlotTransmit(s, b, 5, b, &n, 0), 4u);
        EXPECT_EQ(t.SlotGetTimeoutSetting(s, b), 4u);
        EXPECT_EQ(t.SlotSetTimeoutSetting(s, 0x85), 4u);
        EXPECT_EQ(t.SlotGetUserPinChangeState(s, b), 4u);
        EXPECT_EQ(t.SlotGetPinRetryCount(s, b, b + 1), 4u);
        EXPECT_EQ(t.ContainerReadCertBlob(s, 0, 1, nullptr, &n), 4u);
        EXPECT_EQ(t.DataObjectList(s, reinterpret_cast<uint32_t*>(b), &n), 4u);
        EXPECT_EQ(t.DataObjectWrite(s, 1, 0, 0, 0, b, 4), 4u);
        EXPECT_EQ(t.ExtObjectDelete(s, 1), 4u);
        EXPECT_EQ(t.SlotGenRand(s, b, 8), 4u);
        EXPECT_EQ(t.SlotSignHash(s, 0, 2, 0, b, 20, 0, b, &n), 4u);
        EXPECT_EQ(t.SlotGetSignature(s, 0, 2, b, &n), 4u);
        EXPECT_EQ(t.SlotSignControl(s, 1), 4u);
        EXPECT_EQ(t.SlotSignHashExEntry(s, 0, 2, 0x8004, b, 20, b, &n), 4u);
        EXPECT_EQ(t.SlotUIVerifyUserPin(s), 4u);
    }
    EXPECT_EQ(t.SlotLock(13), 4u);
    EXPECT_EQ(t.SlotNotSupported(), 0xFFFFFFFFu);
    EXPECT_TRUE(card_->TakeLog().empty());
    EXPECT_TRUE(commands_.empty());
}

// The card commands of the signature and custom-data entries, as the
// virtual card logs them (and, for the plain ones, their bytes): the
// last confirmed signature (secure; none kept: 6985), the signature
// control and the custom data object.
TEST_F(SlotOps, SignatureAndCustomDataEntriesSendTheirCommands) {
    Start(vtoken::kVersionC);
    ASSERT_EQ(TokenVerifyPin(1, kFactory, sizeof kFactory, 1), 0u);
    ASSERT_EQ(ContainerCreate(1, 0, "VT-SIG"), 0u);
    ASSERT_EQ(ContainerGenAsymKeyPair(1, 0, 1024, 0x2400), 0u);
    uint8_t custom[24];
    for (uint8_t i = 0; i < 24; ++i) {
        custom[i] = static_cast<uint8_t>(0xC0 + i);
    }
    uint8_t sig[256];
    uint32_t sig_len = sizeof sig;
    Bytes custom_cmd = {0x80, 0x33, 0x00, 0x00, 0x1A, 0xD2, 0x18};
    custom_cmd.insert(custom_cmd.end(), custom, custom + 24);
    const struct {
        const char* what;
        std::function<uint32_t()> call;
        uint32_t rc;
        Bytes header;  // CLA INS P1 P2 of the one command the card logs
        bool secure;
        uint8_t tag;
        Bytes plain;  // the plain command's bytes
    } rows[] = {
        {"SlotGetSignature", [&] { return table_.SlotGetSignature(1, 0, 2, sig, &sig_len); }, 0x80616985u,
         {0x80, 0x38, 0x03, 0x00}, true, 0, {}},
        {"SlotSignControl clear", [&] { return table_.SlotSignControl(1, 0); }, 0, {0x80, 0x38, 0x02, 0x81}, false, 0,
         {0x80, 0x38, 0x02, 0x81, 0x00}},
        {"SlotSignControl other", [&] { return table_.SlotSignControl(1, 0x5A); }, 0, {0x80, 0x38, 0x02, 0x81},
         false, 0, {0x80, 0x38, 0x02, 0x81, 0x5A}},
        {"SlotSetCustomData", [&] { return table_.SlotSetCustomData(1, custom); }, 0, {0x80, 0x33, 0x00, 0x00}, false,
         0xD2, custom_cmd},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        card_->TakeLog();
        commands_.clear();
        EXPECT_EQ(r.call(), r.rc);
        // The container's record is read from the image: one card command.
        std::vector<vtoken::LogEntry> log = card_->TakeLog();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ((Bytes{log[0].cla, log[0].ins, log[0].p1, log[0].p2}), r.header);
        EXPECT_EQ(log[0].secure, r.secure);
        EXPECT_EQ(log[0].tag, r.tag);
        EXPECT_EQ(log[0].sw, r.rc == 0 ? 0x9000 : r.rc & 0xFFFF);
        if (!r.secure) {
            ASSERT_EQ(commands_.size(), 1u);
            EXPECT_EQ(commands_[0], r.plain);
        }
    }
}

TEST_F(SlotOps, RandomBytesComeFromEightByteChallenges) {
    Start(vtoken::kVersionB);
    const struct {
        uint32_t len, challenges, rc;
    } rows[] = {{5, 1, 0}, {8, 1, 0}, {9, 2, 0}, {300, 38, 0}, {301, 0, 10}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.len);
        std::vector<uint8_t> out(r.len + 8, 0xEE);
        EXPECT_EQ(table_.SlotGenRand(1, out.data(), r.len), r.rc);
        EXPECT_EQ(Count(0x84), r.challenges);
        if (r.rc == 0) {
            EXPECT_EQ(out[r.len], 0xEE);  // nothing past the length
        }
    }
}

TEST_F(SlotOps, PinVerificationTokenInformationAndTheCache) {
    Start(vtoken::kVersionC);
    PutCertificate("Units");
    SlotOpsReset(1);
    ASSERT_EQ(table_.SlotConnect(1, 0), 0u);
    // The header carries the code flag: code 0 takes any token, another
    // code than the header's is refused.
    uint8_t h[56];
    ASSERT_EQ(TokenReadHeader(1, h), 0u);
    uint16_t code = static_cast<uint16_t>(h[2] << 8 | h[3]);
    EXPECT_EQ(table_.SlotConnect(1, static_cast<uint16_t>(code + 1)), SLOT_RC_CODE_MISMATCH);
    EXPECT_EQ(table_.SlotConnect(1, code), 0u);

    const uint8_t wrong[] = {'0', '0', '0', '0', '0', '0', '0', '0'};
    EXPECT_EQ(table_.SlotVerifyPin(1, 1, wrong, 8), 0x806163C5u);
    uint8_t left = 0, maximum = 0;
    EXPECT_EQ(table_.SlotGetPinRetryCount(1, &left, &maximum), 0u);
    EXPECT_EQ(left, 5);
    EXPECT_EQ(maximum, 6);
    TokenInfo ti;
    ASSERT_EQ(table_.SlotGetTokenInfo(1, &ti), 0u);
    EXPECT_EQ(ti.tries_left, 5);
    EXPECT_EQ(ti.one, 1);
    EXPECT_NE(ti.flags & 0x400u, 0u);
    EXPECT_GT(ti.free_public, 0u);
    EXPECT_EQ(ti.free_total, ti.free_public + ti.free_secret);
    EXPECT_GT(ti.total_memory, ti.free_total);

    uint8_t pin[32];
    uint32_t n = sizeof pin;
    EXPECT_EQ(table_.SlotGetCachedPin(1, pin, &n), SLOT_RC_NO_CACHED_PIN);
    ASSERT_EQ(table_.SlotVerifyPin(1, 1, kFactory, 8), 0u);
    EXPECT_EQ(SlotPinCachePermitted(1), 1);
    n = 16;
    ASSERT_EQ(table_.SlotGetCachedPin(1, pin, &n), 0u);
    EXPECT_EQ(Bytes(pin, pin + n), Bytes(kFactory, kFactory + 8));
    // Another process's PIN change moves the shared counter: stale.
    section_[TOKEN_SEC_PIN_COUNTER] += 1;
    n = sizeof pin;
    EXPECT_EQ(table_.SlotGetCachedPin(1, nullptr, &n), SLOT_RC_NO_CACHED_PIN);
    // A failed verification forgets the PIN.
    ASSERT_EQ(table_.SlotVerifyPin(1, 1, kFactory, 8), 0u);
    EXPECT_EQ(table_.SlotGetCachedPin(1, nullptr, &n), 0u);
    EXPECT_EQ(table_.SlotVerifyPin(1, 1, wrong, 8), 0x806163C5u);
    EXPECT_EQ(table_.SlotGetCachedPin(1, nullptr, &n), SLOT_RC_NO_CACHED_PIN);
    // A change caches the new PIN, a failed one forgets it.
    const uint8_t next[] = {'1', '2', '3', '4', '5', '6', '7', '8'};
    ASSERT_EQ(table_.SlotChangePin(1, 1, kFactory, 8, next, 8), 0u);
    n = sizeof pin;
    ASSERT_EQ(table_.SlotGetCachedPin(1, pin, &n), 0u);
    EXPECT_EQ(Bytes(pin, pin + n), Bytes(next, next + 8));
    EXPECT_NE(table_.SlotChangePin(1, 1, wrong, 8, next, 8), 0u);
    EXPECT_EQ(table_.SlotGetCachedPin(1, nullptr, &n), SLOT_RC_NO_CACHED_PIN);
    uint8_t state = 9;
    EXPECT_EQ(table_.SlotGetUserPinChangeState(1, &state), 0u);
    EXPECT_EQ(state, 1);
}

TEST_F(SlotOps, NoCacheWithoutTheOrganisationalUnit) {
    Start(vtoken::kVersionC);
    PutCertificate("Accounts");
    SlotOpsReset(1);
    ASSERT_EQ(table_.SlotConnect(1, 0), 0u);
    ASSERT_EQ(table_.SlotVerifyPin(1, 1, kFactory, 8), 0u);
    EXPECT_EQ(SlotPinCachePermitted(1), 0);
    uint32_t n = 0;
    EXPECT_EQ(table_.SlotGetCachedPin(1, nullptr, &n), SLOT_RC_NO_CACHED_PIN);
}

// A first unit that only a copy cut at a zero byte, or a reading of a
// SEQUENCE's contents, takes for "Enterprises" or "Units" permits no cache;
// each case adds a container, so the case that permits it is the one named.
TEST_F(SlotOps, NoCacheForAUnitThatOnlyResemblesTheNames) {
    Start(vtoken::kVersionC);
    uint8_t index = 0;
    for (const OddUnit& c : kOddUnits) {
        SCOPED_TRACE(c.what);
        PutCertificate(CertWithOuValue(c.type, c.value), index++);
        SlotOpsReset(1);
        ASSERT_EQ(table_.SlotConnect(1, 0), 0u);
        ASSERT_EQ(table_.SlotVerifyPin(1, 1, kFactory, 8), 0u);
        EXPECT_EQ(SlotPinCachePermitted(1), 0);
    }
    // The same names whole do permit it.
    PutCertificate(CertWithOu("Units"), index);
    SlotOpsReset(1);
    ASSERT_EQ(table_.SlotConnect(1, 0), 0u);
    ASSERT_EQ(table_.SlotVerifyPin(1, 1, kFactory, 8), 0u);
    EXPECT_EQ(SlotPinCachePermitted(1), 1);
}

// The card's lists through the table: the sized entries name every byte of
// the answer (a repeated one again) and stop at the size, writing nothing
// for size 0; the unsized ones name each value once within 20 bytes.
TEST_F(SlotOps, CharsetAndLanguageListsOfTheCard) {
    Start(vtoken::kVersionC);
    enum Entry { kCharsets, kLanguages, kCharsetsUnsized, kLanguagesUnsized };
    const struct {
        Entry entry;
        Bytes answer;  // the card's list
        uint32_t size;
        uint32_t rc;
        const char* text;  // null: nothing written
    } rows[] = {
        {kCharsets, {0, 1, 2}, 64, 0, "UTF-8||GBK||GB18030"},
        {kCharsets, {0, 0, 1}, 64, 0, "UTF-8||UTF-8||GBK"},
        {kCharsets, {0, 1, 2}, 8, 0, "UTF-8||"},
        {kCharsets, {0, 1, 2}, 0, 0, nullptr},
        {kCharsets, {7, 9}, 64, 1, ""},
        {kCharsets, {}, 64, 1, nullptr},
        {kLanguages, {1, 1, 0}, 64, 0, "en_US||en_US||zh_CN"},
        {kLanguages, {2}, 0, 0, nullptr},
        {kLanguages, {}, 64, 0, nullptr},
        {kCharsetsUnsized, {0, 0, 0, 0, 1, 2, 2}, 0, 0, "UTF-8||GBK||GB18030"},
        {kLanguagesUnsized, {2, 2, 2, 2, 2, 2}, 0, 0, "zh_TW"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.entry << " answer " << r.answer.size() << " size " << r.size);
        Bytes reply = r.answer;
        reply.insert(reply.end(), {0x90, 0x00});
        script_.mutate_next = [reply](Bytes* p) { *p = reply; };
        char out[64];
        memset(out, 0x7E, sizeof out);
        uint32_t rc = 0;
        switch (r.entry) {
            case kCharsets: rc = table_.SlotGetCharsetList(1, out, r.size); break;
            case kLanguages: rc = table_.SlotGetLanguageList(1, out, r.size); break;
            case kCharsetsUnsized: rc = table_.SlotGetCharsetListUnsized(1, out); break;
            case kLanguagesUnsized: rc = table_.SlotGetLanguageListUnsized(1, out); break;
        }
        EXPECT_EQ(rc, r.rc);
        if (r.text == nullptr) {
            EXPECT_EQ(out[0], 0x7E);
        } else {
            EXPECT_STREQ(out, r.text);
            EXPECT_EQ(out[20], 0x7E);
        }
        EXPECT_EQ(Count(0x36), 1u);
    }
    EXPECT_EQ(table_.SlotGetCharsetList(1, nullptr, 64), 4u);
    EXPECT_EQ(Count(0x36), 0u);
}

// The list file 0xEF01 is created whole: its two numbers, then zeros, on
// the card (read with the card's own walker) and through the file system;
// it is never made twice, and a list beyond the area's room is refused.
TEST_F(SlotOps, CreateListFileWritesTheWholeFile) {
    Start(vtoken::kVersionC);
    ASSERT_EQ(CreateListFile(1, 0x0102, 5), 0u);
    Bytes want(64, 0);
    want[0] = 0x02;
    want[1] = 0x01;
    want[2] = 5;
    vtoken::FsWalk walk = vtoken::WalkFileSystem(card_->files());
    EXPECT_TRUE(walk.problems.empty()) << vtoken::FormatWalk(walk);
    const vtoken::FsFile* list = nullptr;
    for (const vtoken::FsFile& f : walk.files) {
        list = f.id == 0xEF01 ? &f : list;
    }
    ASSERT_NE(list, nullptr) << vtoken::FormatWalk(walk);
    EXPECT_EQ(list->area, 0);
    EXPECT_EQ(list->mode, 0u);
    EXPECT_EQ(list->size, 64u);
    const TokenGeometry* g = TokenImageGeometry(1);
    ASSERT_NE(g, nullptr);
    const Bytes& root = card_->files()[0x3C7A];
    Bytes on_card;
    for (uint32_t b : list->blocks) {
        const auto at = root.begin() + static_cast<long>(g->file_public + b * g->block);
        on_card.insert(on_card.end(), at, at + static_cast<long>(g->block));
    }
    ASSERT_GE(on_card.size(), 17u + 64u);
    EXPECT_EQ(Bytes(on_card.begin() + 17, on_card.begin() + 17 + 64), want);
    ASSERT_EQ(FileSelect(1, 0xEF01, 0), 0u);
    Bytes got(64);
    ASSERT_EQ(FileReadBinary(1, got.data(), 0, 64), 0u);
    EXPECT_EQ(got, want);

    card_->TakeLog();
    EXPECT_EQ(CreateListFile(1, 9, 9), 22u);
    EXPECT_EQ(Count(0xD6), 0u);
    ASSERT_EQ(FileDelete(1, 0xEF01, 0), 0u);
    EXPECT_EQ(CreateListFile(1, 0, 2000), 20u);
    EXPECT_EQ(CreateListFile(1, 0, 0xFFFF), 20u);
    EXPECT_EQ(CreateListFile(0, 0, 1), 4u);
    EXPECT_EQ(CreateListFile(13, 0, 1), 4u);
    walk = vtoken::WalkFileSystem(card_->files());
    EXPECT_TRUE(walk.problems.empty()) << vtoken::FormatWalk(walk);
}

// Enrolment then caching: a certificate with the unit "Units" written to a
// token whose first scan found none changes the content, and the next
// verification scans again and caches the PIN (no re-plug needed).
TEST_F(SlotOps, ACertificateWrittenAfterTheScanPermitsTheCacheAtOnce) {
    Start(vtoken::kVersionC);
    SlotOpsReset(1);
    ASSERT_EQ(table_.SlotConnect(1, 0), 0u);
    ASSERT_EQ(table_.SlotVerifyPin(1, 1, kFactory, 8), 0u);
    EXPECT_EQ(SlotPinCachePermitted(1), 0);  // scanned: no certificate
    uint32_t n = 16;
    uint8_t pin[16];
    EXPECT_EQ(table_.SlotGetCachedPin(1, pin, &n), SLOT_RC_NO_CACHED_PIN);
    PutCertificate("Units");
    ASSERT_EQ(table_.SlotVerifyPin(1, 1, kFactory, 8), 0u);
    EXPECT_EQ(SlotPinCachePermitted(1), 1);
    n = sizeof pin;
    ASSERT_EQ(table_.SlotGetCachedPin(1, pin, &n), 0u);
    EXPECT_EQ(Bytes(pin, pin + n), Bytes(kFactory, kFactory + 8));
}

// A blank token (the card's files as they leave the factory: no formatted
// image) connects and reads as an empty token through the table: a zero
// header, no containers, no objects, no free block, a label with no header
// file to take it.
TEST_F(SlotOps, ABlankTokenReadsAsAnEmptyOneThroughTheTable) {
    Open(vtoken::kVersionC);
    SlotOpsReset(1);
    section_.assign(kMemory + SLOT_IMAGE_EXTRA, 0);
    ASSERT_EQ(TokenImageAttach(1, section_.data(), static_cast<uint32_t>(section_.size()), kMemory, 1), 0u);
    ASSERT_EQ(CreateShareMemoryFile(1, nullptr), 16u);
    table_.version = SLOT_TABLE_VERSION;
    ASSERT_EQ(GetSlotFunctionList(&table_), 0u);
    EXPECT_EQ(table_.SlotConnect(1, 0x1234), 0u);  // no header: no code to check
    TokenInfo ti;
    memset(&ti, 0x55, sizeof ti);
    ASSERT_EQ(table_.SlotGetTokenInfo(1, &ti), 0u);
    EXPECT_EQ(ti.header0, 0);
    EXPECT_EQ(ti.one, 1);
    EXPECT_EQ(ti.label_len, 0u);
    EXPECT_EQ(ti.flags, 0u);
    EXPECT_EQ(ti.free_public, 0u);
    EXPECT_EQ(ti.free_secret, 0u);
    EXPECT_EQ(ti.free_total, 0u);
    uint16_t figure = 0;
    ASSERT_EQ(CosGetMemoryFigure(1, &figure), 0u);
    EXPECT_EQ(ti.total_memory, figure);  // an image of 0 bytes
    EXPECT_EQ(ti.tries_left, 6);
    ContainerInfo ci[16];
    uint32_t n = 99;
    EXPECT_EQ(table_.ContainerEnum(1, ci, &n), 0u);
    EXPECT_EQ(n, 0u);
    uint8_t index = 0;
    EXPECT_EQ(table_.ContainerFindFree(1, &index), CONTAINER_E_NO_FREE);
    EXPECT_EQ(table_.ContainerFind(1, "VT-RSA", &index), CONTAINER_E_NOT_FOUND);
    const uint8_t label[] = {'B', 'l', 'a', 'n', 'k'};
    EXPECT_EQ(table_.SlotSetLabel(1, label, sizeof label), 21u);
    uint32_t ids[16];
    n = 99;
    EXPECT_EQ(table_.DataObjectList(1, ids, &n), 0u);
    EXPECT_EQ(n, 0u);
    n = 99;
    EXPECT_EQ(table_.ExtObjectList(1, 3, ids, &n), 0u);
    EXPECT_EQ(n, 0u);
    uint32_t id = 0;
    EXPECT_EQ(table_.DataObjectFindFree(1, &id), 21u);
    // The PIN works on a blank token; nothing permits its cache.
    ASSERT_EQ(table_.SlotVerifyPin(1, 1, kFactory, 8), 0u);
    n = 16;
    uint8_t pin[16];
    EXPECT_EQ(table_.SlotGetCachedPin(1, pin, &n), SLOT_RC_NO_CACHED_PIN);
}

TEST_F(SlotOps, LabelTimeoutCharsetsAndRawCommands) {
    Start(vtoken::kVersionC);
    ASSERT_EQ(TokenVerifyPin(1, kFactory, sizeof kFactory, 1), 0u);
    const uint8_t label[33] = "0123456789abcdef0123456789ABCDEF";
    uint16_t before = TokenLe16(section_.data() + TOKEN_SEC_CONTENT_COUNTER);
    EXPECT_EQ(table_.SlotSetLabel(1, label, 33), SLOT_RC_LABEL_LONG);
    ASSERT_EQ(table_.SlotSetLabel(1, label, 32), 0u);
    EXPECT_EQ(TokenLe16(section_.data() + TOKEN_SEC_CONTENT_COUNTER), before + 1);
    TokenInfo ti;
    ASSERT_EQ(table_.SlotGetTokenInfo(1, &ti), 0u);
    EXPECT_EQ(ti.label_len, 32u);
    EXPECT_EQ(memcmp(ti.label, label, 32), 0);

    EXPECT_EQ(table_.SlotSetTimeoutSetting(1, 0x85), 0u);
    EXPECT_EQ(card_->ButtonTimeout(), 300);
    uint8_t code = 0;
    EXPECT_EQ(table_.SlotGetTimeoutSetting(1, &code), 0u);
    EXPECT_EQ(code, 0x85);
    EXPECT_EQ(table_.SlotGetTimeoutSetting(1, nullptr), 4u);

    char list[64];
    memset(list, 0x7E, sizeof list);
    EXPECT_EQ(table_.SlotGetCharsetListUnsized(1, list), 0u);
    EXPECT_LE(strlen(list), 19u);
    EXPECT_NE(strstr(list, "UTF-8"), nullptr);
    EXPECT_EQ(list[20], 0x7E);
    EXPECT_EQ(table_.SlotSetCharset(1, "Latin-1"), 1u);
    EXPECT_EQ(table_.SlotSetLanguage(1, "fr_FR"), 4u);
    EXPECT_EQ(table_.SlotSetLanguage(1, "ZH_tw"), 0u);
    uint8_t charset = 9, language = 9;
    EXPECT_EQ(table_.SlotGetCurrentCharset(1, &charset, &language), 0u);
    EXPECT_EQ(language, 2);

    // D5 02 00 00: the time-out value, 4 bytes; a shorter buffer gets the
    // length and nothing.
    const uint8_t get_timeout[] = {0x80, 0x33, 0x00, 0x00, 0x04, 0xD5, 0x02, 0x00, 0x00};
    uint8_t reply[8];
    memset(reply, 0x7E, sizeof reply);
    uint32_t n = 1;
    EXPECT_EQ(table_.SlotTransmit(1, get_timeout, sizeof get_timeout, reply, &n, 0), SLOT_RC_BUFFER_TOO_SMALL);
    EXPECT_GT(n, 1u);
    EXPECT_EQ(reply[0], 0x7E);
    uint32_t need = n;
    EXPECT_EQ(table_.SlotTransmit(1, get_timeout, sizeof get_timeout, reply, &n, 0), 0u);
    EXPECT_EQ(n, need);
    EXPECT_EQ(table_.SlotTransmit(1, get_timeout, sizeof get_timeout, nullptr, &n, 0), 0u);

    // Personalisation: a block whose first word is not 0 is refused.
    uint32_t block[32] = {1};
    EXPECT_EQ(table_.SlotInitToken(1, block), SLOT_RC_INIT_BLOCK);

    // The shared text stops at 510 characters and a NUL.
    std::vector<SlotWideChar> text(700, 'x');
    text.back() = 0;
    ASSERT_EQ(table_.SlotSetSharedText(1, text.data()), 0u);
    const uint8_t* area = section_.data() + TOKEN_SHARED_TEXT;
    EXPECT_EQ(area[0], 0x5A);
    EXPECT_EQ(area[2 + 2 * 509], 'x');
    EXPECT_EQ(area[2 + 2 * 510], 0);
    EXPECT_EQ(area[TOKEN_SHARED_TEXT_LEN - 1], 0);
}

}  // namespace
