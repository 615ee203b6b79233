// The II card's replies through the forwarders of the card command set
// (HvkGenKeyPair and its key-file bitmap, the SM2 modes, the key
// operations, engines and streams, the session-key and charset commands).
// The slot's transport is a small card that answers the n-th command with
// the n-th reply of the input (records of a length byte and that many
// bytes, a length byte of 255 taking the next two bytes as the length,
// big-endian; data || SW; a record shorter than 2 bytes, or none left,
// answers 6F00) and keeps every command it got. Byte 0 picks the call,
// byte 1 the caller's output room and the call's variant.
//
// Checked: nothing is written past a caller's room; a generation sends
// the command of its size and key files, and its public key is the one
// its reply lays out (SM2: X and Y from reply byte 4; RSA: the modulus
// length in bytes 1-2, the modulus from byte 4, then 4 bytes of exponent,
// kept without leading zeros), a reply that lays out none is refused, and
// for RSA OpenSSL reads the same modulus and exponent from the provider's
// public-key blob of the key; a generation that succeeds wrote back the
// bitmap it read with exactly the two key files' bits added (as the
// bitmap's rule says) and told the hook so, and one refused before the
// card got nothing; SM2 modes other than the direct one send nothing.
#include <string.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <vector>

#include "ii/csp/csp_blob.h"
#include "ii/slot/card/card_engine.h"
#include "ii/slot/card/card_keys.h"
#include "ii/slot/card/hvk_apdu.h"
#include "ii/slot/device/slot_device.h"
#include "ii/slot/slot_status.h"
#include "tests/fuzz/fuzz_bytes.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

// Slot 10: no other target binds a transport to it.
constexpr uint32_t kSlot = 10;

using Bytes = std::vector<uint8_t>;

struct Card {
    std::vector<Bytes> replies;
    size_t next = 0;
    std::vector<Bytes> commands;
};
Card g_card;

struct Hook {
    int calls = 0;
    bool has_bitmap = false;
    uint8_t bitmap[4] = {};
    uint16_t pub = 0, pri = 0;
};
Hook g_hook;

void OnKeyFiles(uint32_t slot, const uint8_t bitmap[4], uint16_t pub, uint16_t pri) {
    if (slot != kSlot) {
        __builtin_trap();
    }
    ++g_hook.calls;
    g_hook.has_bitmap = bitmap != nullptr;
    if (bitmap != nullptr) {
        memcpy(g_hook.bitmap, bitmap, 4);
    }
    g_hook.pub = pub;
    g_hook.pri = pri;
}

uint32_t Send(uint32_t, uint8_t* reply, uint32_t* reply_len, const uint8_t* cmd, uint32_t len, int32_t) {
    g_card.commands.emplace_back(cmd, cmd + len);
    const Bytes none = {0x6F, 0x00};
    const Bytes& r = g_card.next < g_card.replies.size() && g_card.replies[g_card.next].size() >= 2
                         ? g_card.replies[g_card.next]
                         : none;
    ++g_card.next;
    const uint32_t n = static_cast<uint32_t>(r.size() - 2);
    if (n > *reply_len) {
        *reply_len = n;
        return SLOT_E_BUFFER_TOO_SMALL;
    }
    if (n > 0) {
        memcpy(reply, r.data(), n);
    }
    *reply_len = n;
    return CardStatusFromSw(static_cast<uint16_t>(r[n] << 8 | r[n + 1]));
}

uint32_t NoEnum(HidEnumPort*) { return SLOT_E_NOT_SUPPORTED; }
uint32_t NoConnect(uint32_t, const char*) { return SLOT_OK; }
uint32_t NoDisconnect(uint32_t) { return SLOT_OK; }
uint32_t NoReset(uint32_t, uint8_t*, uint32_t*) { return SLOT_E_NOT_SUPPORTED; }
const HidTransportOps kOps = {NoEnum, NoConnect, NoDisconnect, NoReset, Send};

// The bitmap rule in its own words: index n is bit (n & 7) of byte
// (n >> 3) & 1 of its half; indexes above 15 leave it as it is.
void Mark(uint8_t bitmap[4], uint32_t pub, uint32_t pri) {
    if (pub <= 15) {
        bitmap[(pub >> 3) & 1] = static_cast<uint8_t>(bitmap[(pub >> 3) & 1] | (1u << (pub & 7)));
    }
    if (pri <= 15) {
        bitmap[2 + ((pri >> 3) & 1)] = static_cast<uint8_t>(bitmap[2 + ((pri >> 3) & 1)] | (1u << (pri & 7)));
    }
}

// OpenSSL's reading of the RSA PUBLICKEYBLOB the provider makes of a
// generated key, against the reply's modulus and exponent; nothing to
// compare when the provider makes no blob (a modulus with a zero top byte).
void CheckRsaBlob(const CosPublicKey& key, const Bytes& modulus, const Bytes& exponent) {
    CspRsaPublicKey pub;
    memset(&pub, 0, sizeof pub);
    pub.modulusBytes = key.key_len;
    memcpy(pub.modulus, key.key, key.key_len);
    for (uint32_t i = 0; i < key.exponent_len; ++i) {
        pub.exponent = pub.exponent << 8 | key.exponent[i];
    }
    uint8_t blob[20 + 512];
    uint32_t len = sizeof blob;
    if (CspBuildRsaPublicBlob(0xA400, &pub, blob, &len) != kCspOk) {
        return;
    }
    const unsigned char* p = blob;
    EVP_PKEY* pkey = b2i_PublicKey(&p, static_cast<long>(len));
    BIGNUM *n = nullptr, *e = nullptr;
    BIGNUM* want_n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
    BIGNUM* want_e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
    const bool same = pkey != nullptr && EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
                      EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e) == 1 && want_n != nullptr &&
                      want_e != nullptr && BN_cmp(n, want_n) == 0 && BN_cmp(e, want_e) == 0;
    BN_free(n);
    BN_free(e);
    BN_free(want_n);
    BN_free(want_e);
    EVP_PKEY_free(pkey);
    if (!same) {
        __builtin_trap();
    }
}

void Generate(uint8_t variant, const Bytes& bitmap_in) {
    static const uint32_t kBits[] = {1024, 2048, 256, 512};
    const uint32_t bits = kBits[variant & 3];
    const uint16_t k = static_cast<uint16_t>((variant >> 2) % 20);  // 16 to 19: refused
    CosPublicKey key;
    const uint32_t rc = HvkGenKeyPair(kSlot, bits, static_cast<uint16_t>(0x8000 + k), static_cast<uint16_t>(0x9000 + k),
                                      &key);
    if (k > 15) {
        if (rc != SLOT_E_BAD_ARGUMENT || !g_card.commands.empty() || g_hook.calls != 0) {
            __builtin_trap();
        }
        return;
    }
    // The command: 80 46 01, the size code (SM2 0x01, else (bits - 512) /
    // 32), then Lc 04 and the two key files.
    const uint8_t code = static_cast<uint8_t>(bits == 256 ? 0x01 : (bits - 512) / 32);
    const Bytes command = {0x80, 0x46, 0x01, code, 0x04, 0x80, static_cast<uint8_t>(k), 0x90, static_cast<uint8_t>(k)};
    if (code != 0 && (g_card.commands.empty() || g_card.commands[0] != command)) {
        __builtin_trap();
    }
    Bytes modulus, exponent;
    const Bytes& reply = !g_card.replies.empty() ? g_card.replies[0] : Bytes();
    const bool laid_out = code != 0 && reply.size() >= 2 && reply[reply.size() - 2] == 0x90 &&
                          reply[reply.size() - 1] == 0x00 &&
                          ii_fuzz::GenKeyReplyKey(bits, Bytes(reply.begin(), reply.end() - 2), &modulus, &exponent);
    if (code == 0 && (rc != SLOT_E_BAD_ARGUMENT || !g_card.commands.empty())) {
        __builtin_trap();  // a size without a code is not sent
    }
    if (rc != SLOT_OK) {
        return;
    }
    if (!laid_out || key.bits != bits || key.sm2 != (bits == 256 ? 1u : 0u) || key.key_len != modulus.size() ||
        memcmp(key.key, modulus.data(), modulus.size()) != 0 || key.exponent_len != exponent.size() ||
        (!exponent.empty() && memcmp(key.exponent, exponent.data(), exponent.size()) != 0)) {
        __builtin_trap();
    }
    if (bits != 256) {
        CheckRsaBlob(key, modulus, exponent);
    }
    // Generation, select, read, update: the update carries the read
    // bitmap with both bits set, and so does the hook.
    uint8_t want[4] = {};
    memcpy(want, bitmap_in.data(), bitmap_in.size() < 4 ? bitmap_in.size() : 4);
    uint8_t lib[4];
    memcpy(lib, want, 4);
    Mark(want, k, k);
    HvkMarkKeyFiles(lib, k, k);
    if (memcmp(lib, want, 4) != 0) {
        __builtin_trap();
    }
    if (g_card.commands.size() < 4 || g_hook.calls != 1 || !g_hook.has_bitmap || memcmp(g_hook.bitmap, want, 4) != 0 ||
        g_hook.pub != 0x8000 + k || g_hook.pri != 0x9000 + k) {
        __builtin_trap();
    }
    const Bytes& update = g_card.commands.back();
    if (update.size() < 4 || memcmp(update.data() + update.size() - 4, want, 4) != 0) {
        __builtin_trap();
    }
}

}  // namespace

II_FUZZ_TARGET(hvk_replies) {
    if (size < 2) {
        return 0;
    }
    static const bool bound = [] {
        HvkSetKeyFilesChangedHook(OnKeyFiles);
        return true;
    }();
    (void)bound;
    DeviceRecord* rec = SlotRecord(kSlot);
    memset(rec, 0, sizeof *rec);
    rec->info.state = SLOT_STATE_PRESENT;
    rec->ops = &kOps;
    g_card = Card();
    g_hook = Hook();
    for (size_t at = 2; at < size;) {
        size_t head = 1, n = data[at];
        if (n == 255 && at + 2 < size) {
            head = 3;
            n = static_cast<size_t>(data[at + 1] << 8 | data[at + 2]);
        }
        n = n < size - at - head ? n : size - at - head;
        g_card.replies.emplace_back(data + at + head, data + at + head + n);
        at += head + n;
    }
    const uint8_t pick = data[0], variant = data[1];
    const uint32_t room = variant;
    Bytes out(room + 1, 0xEE);
    uint32_t out_len = room;
    const Bytes in(160 + (variant & 31), 0x5A);
    uint32_t rc = 0;
    switch (pick % 16) {
        case 0:
            // The third reply is the bitmap the card reads back.
            Generate(variant, g_card.replies.size() > 2 && g_card.replies[2].size() >= 2
                                  ? Bytes(g_card.replies[2].begin(), g_card.replies[2].end() - 2)
                                  : Bytes());
            break;
        case 1:
        case 2: {
            const uint32_t mode = variant % 3;
            if (pick % 16 == 1) {
                rc = HvkSm2Sign(kSlot, mode, 0x9001, in.data(), 32, out.data(), &out_len);
            } else {
                rc = HvkSm2Verify(kSlot, mode, 0x9001, in.data(), 32, in.data(), 64 < in.size() ? 64 : 32);
            }
            if (mode != HVK_SM2_MODE_DIRECT &&
                (!g_card.commands.empty() || rc != (mode == 0 && pick % 16 == 1 ? SLOT_E_NOT_SUPPORTED
                                                                                 : SLOT_E_NOT_SUPPORTED_ENTRY))) {
                __builtin_trap();
            }
            break;
        }
        case 3: rc = HvkPublicKeyOp(kSlot, 0x8001, in.data(), static_cast<uint32_t>(in.size()), out.data(), &out_len);
            break;
        case 4: rc = HvkPrivateKeyOp(kSlot, 0x9001, in.data(), static_cast<uint32_t>(in.size()), out.data(), &out_len);
            break;
        case 5:
            rc = HvkSymCipher(kSlot, 0xF0, static_cast<uint8_t>(variant & 2), in.data(), 8, in.data(), 16, out.data(),
                              &out_len, variant & 1);
            break;
        case 6: rc = HvkLoadSessionKey(kSlot, static_cast<uint8_t>(variant & 3), 0xF0, in.data(), 16); break;
        case 7: rc = HvkPubKeyEngine(kSlot, variant & 3, 0x8001, in.data(), 32, out.data(), &out_len); break;
        case 8: rc = HvkPriKeyEngine(kSlot, variant & 3, 0x9001, in.data(), 128, out.data(), &out_len); break;
        case 9:
        case 10: {
            CosEngineState state = {};
            const uint32_t final_call = variant & 1;
            const uint32_t need = CosEngineStreamNeed(0, 40, final_call);
            Bytes big(need + 1, 0xEE);
            uint32_t big_len = need;
            if (pick % 16 == 9) {
                rc = HvkPubKeyStream(kSlot, 0x8001, &state, in.data(), 32, final_call, big.data(), &big_len);
            } else {
                rc = HvkPriKeyStream(kSlot, 0x9001, &state, in.data(), 32, final_call, big.data(), &big_len);
            }
            if (big.back() != 0xEE || (rc == SLOT_OK && big_len > need)) {
                __builtin_trap();
            }
            break;
        }
        case 11: {
            uint8_t charset = 0, language = 0;
            rc = HvkGetCharsetLanguage(kSlot, &charset, &language);
            break;
        }
        case 12: rc = HvkGetCharsetList(kSlot, out.data(), &out_len); break;
        case 13: rc = HvkGetLanguageList(kSlot, out.data(), &out_len); break;
        case 14: rc = (variant & 1) != 0 ? HvkSetCharset(kSlot, variant) : HvkSetLanguage(kSlot, variant); break;
        case 15: {
            const CosEnvelopeRecord env = {1, variant & 1u, in.data(), 16, in.data(), static_cast<uint32_t>(in.size())};
            rc = HvkEnvelopeImport(kSlot, 0x9001, 0x8002, 0x9002, &env);
            break;
        }
    }
    // Nothing past the room; a success reports a length within it.
    if (out.back() != 0xEE || (rc == SLOT_OK && out_len > room)) {
        __builtin_trap();
    }
    memset(rec, 0, sizeof *rec);
    g_card = Card();
    return 0;
}
