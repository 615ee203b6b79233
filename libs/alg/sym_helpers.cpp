/*
 * Fixed-shape cipher, digest and MAC helpers built on the library's DES, SM4 and hash engines and
 * on the Sym* dispatch. The bit-array DES routines and the padded triple-DES encryption stage
 * their input in a heap Scratch buffer that is wiped when it goes out of scope. SymCipher
 * translates CryptoAPI ALG_IDs into CipherAlgIds and is the engine under DesMac. The SM4 helpers
 * share a caller-owned Sm4KeyCtx whose rkDirection records which round keys are loaded; they are
 * used in order: Sm4SetKey, optionally Sm4ExpandKey, Sm4CryptBlock, then Sm4ClearKey.
 */
#include "libs/alg/sym_helpers.h"

#include <new>
#include <string.h>

#include "libs/alg/alg_bytes.h"
#include "libs/alg/des.h"
#include "libs/alg/hash_api.h"
#include "libs/alg/sm4.h"
#include "libs/alg/sym_api.h"

namespace {

// A heap buffer wiped and freed on every path.
class Scratch {
public:
    // nothrow new leaves p_ null instead of throwing when memory is short; callers test get()
    // first, and the destructor skips a null buffer.
    explicit Scratch(size_t n) : p_(new (std::nothrow) uint8_t[n]), n_(n) {}
    ~Scratch() {
        if (p_ != nullptr) {
            ii_alg::Wipe(p_, n_);
            delete[] p_;
        }
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    uint8_t* get() const { return p_; }

private:
    uint8_t* p_;
    size_t n_;
};

uint32_t BitDesRun(const uint8_t* key, uint32_t keyLen, const uint8_t* in, uint32_t len, uint8_t* out,
                   uint32_t decrypt) {
    // The len limit keeps len + 7 from wrapping in the rounding below. At most 8 key bytes are
    // copied, and a shorter key is filled with zeros.
    if (key == nullptr || in == nullptr || out == nullptr || len == 0 || len > UINT32_MAX - 7) {
        return 0;
    }
    uint8_t k[8] = {0};
    memcpy(k, key, keyLen < 8 ? keyLen : 8);
    // Rounds up to whole 8-byte blocks: len 13 gives total 16, and the three added bytes are
    // zeroed before enciphering.
    uint32_t total = (len + 7) / 8 * 8;
    // Heap, not a fixed frame buffer: any length the caller has is fine.
    Scratch buf(total);
    if (buf.get() == nullptr) {
        ii_alg::Wipe(k, sizeof(k));
        return 0;
    }
    memcpy(buf.get(), in, len);
    memset(buf.get() + len, 0, total - len);
    uint32_t outLen = 0;
    uint32_t done = DesCipher(k, kKindDes, nullptr, buf.get(), total, out, &outLen, 0, decrypt);
    ii_alg::Wipe(k, sizeof(k));
    return done == 1 ? total : 0;
}

const uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                          35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                          46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
const uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                          26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                          51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
const uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

}  // namespace

uint32_t BitDesEncrypt(const uint8_t* key, uint32_t keyLen, const uint8_t* in, uint32_t len, uint8_t* out) {
    return BitDesRun(key, keyLen, in, len, out, 0);
}

uint32_t BitDesDecrypt(const uint8_t* key, uint32_t keyLen, const uint8_t* in, uint32_t len, uint8_t* out) {
    return BitDesRun(key, keyLen, in, len, out, 1);
}

// Entry i is bit 7 - i % 8 of byte i / 8, most significant first: the byte 0xA0 unpacks to
// 1,0,1,0,0,0,0,0.
void BitDesBytesToBits(const uint8_t* bytes, uint32_t count, uint8_t* bits) {
    for (uint32_t i = 0; i < 8 * count; i++) {
        bits[i] = (uint8_t)((bytes[i / 8] >> (7 - i % 8)) & 1);
    }
}

void BitDesBitsToBytes(const uint8_t* bits, uint32_t count, uint8_t* bytes) {
    for (uint32_t i = 0; i < count; i++) {
        uint8_t b = 0;
        for (uint32_t j = 0; j < 8; j++) {
            b = (uint8_t)(b << 1 | (bits[8 * i + j] & 1));
        }
        bytes[i] = b;
    }
}

void BitDesRoundKeys(const uint8_t key[8], uint8_t roundKeys[16][48]) {
    uint8_t kb[64];
    uint8_t cd[56];
    BitDesBytesToBits(key, 8, kb);
    for (int i = 0; i < 56; i++) {
        // Table entries are 1-based bit numbers, hence the -1. cd holds C in entries 0-27 and D in
        // entries 28-55.
        cd[i] = kb[kPc1[i] - 1];
    }
    for (int r = 0; r < 16; r++) {
        // Each step rotates C and D left by one, separately. kShifts sums to 28, so after round 16
        // both halves are back at their starting position.
        for (int s = 0; s < kShifts[r]; s++) {
            uint8_t c0 = cd[0];
            uint8_t d0 = cd[28];
            memmove(cd, cd + 1, 27);
            cd[27] = c0;
            memmove(cd + 28, cd + 29, 27);
            cd[55] = d0;
        }
        for (int i = 0; i < 48; i++) {
            roundKeys[r][i] = cd[kPc2[i] - 1];
        }
    }
    ii_alg::Wipe(kb, sizeof(kb));
    ii_alg::Wipe(cd, sizeof(cd));
}

uint32_t Des3EcbEncryptPad(const uint8_t* key, uint32_t keyLen, const uint8_t* in, uint32_t len, uint8_t* out) {
    if (key == nullptr || keyLen != 16 || in == nullptr || out == nullptr || len == 0 || len > UINT32_MAX - 16) {
        return 0;
    }
    // There is always at least one padding byte. len 13 gives total 16 with n 3, that is three
    // bytes of 0x03; len 16 gives total 24 with n 8, a whole block of 0x08.
    uint32_t total = (len / 8 + 1) * 8;
    Scratch buf(total);
    if (buf.get() == nullptr) {
        return 0;
    }
    uint8_t n = (uint8_t)(8 - len % 8);
    memcpy(buf.get(), in, len);
    memset(buf.get() + len, n, n);
    uint32_t outLen = 0;
    return DesCipher(key, kKindDes3Two, nullptr, buf.get(), total, out, &outLen, 0, 0) == 1 ? total : 0;
}

uint32_t Des3EcbDecryptUnpad(const uint8_t* key, uint32_t keyLen, const uint8_t* in, uint32_t len, uint8_t* out) {
    if (key == nullptr || keyLen != 16 || in == nullptr || out == nullptr || len == 0 || len % 8 != 0) {
        return 0;
    }
    uint32_t outLen = 0;
    if (DesCipher(key, kKindDes3Two, nullptr, in, len, out, &outLen, 0, 1) != 1) {
        return 0;
    }
    // The last byte names the pad length, and the loop checks that the last n bytes all equal n.
    // It starts at len - n, and len is at least 8, so the index stays in range. Example: len 16
    // ending in 03 03 03 returns 13.
    uint8_t n = out[len - 1];
    bool ok = n >= 1 && n <= 8;
    for (uint32_t i = len - (ok ? n : 0); i < len && ok; i++) {
        ok = out[i] == n;
    }
    if (!ok) {
        // Deciphered bytes whose padding fails are not left in out.
        ii_alg::Wipe(out, len);
        return 0;
    }
    return len - n;
}

namespace {

// A create failure returns before any free. Otherwise the first failing step's code wins, and the
// free result is returned only when every other step succeeded.
int32_t OneShot(uint32_t id, uint8_t* out, const uint8_t* data, uint32_t len) {
    HashCtx* h = nullptr;
    int32_t rc = HashCreate(&h, nullptr, id);
    if (rc != kHashOk) {
        return rc;
    }
    rc = HashUpdate(h, data, len);
    if (rc == kHashOk) {
        rc = HashFinal(h, out);
    }
    int32_t freed = HashFree(h);
    return rc != kHashOk ? rc : freed;
}

}  // namespace

int32_t Sha1Digest(uint8_t* out, const uint8_t* data, uint32_t len) {
    return OneShot(kHashSha1, out, data, len);
}

int32_t Md5Digest(uint8_t* out, const uint8_t* data, uint32_t len) {
    return OneShot(kHashMd5, out, data, len);
}

uint32_t SymCipher(const uint8_t* key, uint32_t algId, const uint8_t* iv, const uint8_t* in, uint32_t length,
                   uint8_t* out, uint32_t* outLen, uint8_t mode, uint32_t encrypt) {
    uint32_t id;
    switch (algId) {
    case kCalgDes: id = kCipherDes; break;
    case kCalgDes3Two: id = kCipherDes3Two; break;
    case kCalgDes3: id = kCipherDes3Three; break;
    case kCalgSm4: id = kCipherSm4; break;
    default: return kSymCipherRefused;
    }
    if (key == nullptr || (mode != kCryptModeCbc && mode != kCryptModeEcb)) {
        return kSymCipherRefused;
    }
    // The key must hold the id's full key size, because keyLen comes from SymKeyBytes. Checks on
    // the length and iv are left to SymDispatch and the engines.
    uint32_t keyLen = SymKeyBytes(id);
    if (mode == kCryptModeCbc) {
        return encrypt ? SymEncryptCbc(id, key, keyLen, iv, in, length, out, outLen)
                       : SymDecryptCbc(id, key, keyLen, iv, in, length, out, outLen);
    }
    return encrypt ? SymEncryptEcb(id, key, keyLen, in, length, out, outLen)
                   : SymDecryptEcb(id, key, keyLen, in, length, out, outLen);
}

uint32_t DesMac(uint8_t* mac, const uint8_t* data, uint16_t length, const uint8_t* iv, const uint8_t* key,
                uint8_t macKeySpec) {
    if (mac == nullptr || key == nullptr || (data == nullptr && length > 0)) {
        return kSymCipherRefused;
    }
    // c is the chaining value, starting from iv or from zero. Each full block is XORed into it and
    // enciphered in place with single DES under the first 8 key bytes. The loop stops at the first
    // failure.
    uint8_t c[8] = {0};
    if (iv != nullptr) {
        memcpy(c, iv, 8);
    }
    uint32_t outLen = 8;
    uint32_t full = length / 8u * 8u;
    uint32_t rc = 0;
    for (uint32_t off = 0; off < full && rc == 0; off += 8) {
        for (int i = 0; i < 8; i++) {
            c[i] ^= data[off + i];
        }
        rc = SymCipher(key, kCalgDes, nullptr, c, 8, c, &outLen, kCryptModeEcb, 1);
    }
    // Padding method 2: the rest, then 0x80, then zeros.
    uint32_t rest = length - full;
    for (uint32_t i = 0; i < rest; i++) {
        c[i] ^= data[full + i];
    }
    // With length 13, full is 8 and rest is 5, so bytes 8-12 go into c[0..4] and 0x80 into c[5].
    // With length 16, rest is 0 and 0x80 starts a block of its own.
    c[rest] ^= 0x80;
    if (rc == 0) {
        bool retail = (macKeySpec & 0x7F) == kMacKeyRetail;
        // Only the last block differs: the retail MAC enciphers it with two-key triple DES under
        // all 16 key bytes, and the other algorithm uses single DES. Bit 7 of macKeySpec is masked
        // off here.
        rc = SymCipher(key, retail ? kCalgDes3Two : kCalgDes, nullptr, c, 8, c, &outLen, kCryptModeEcb, 1);
    }
    if (rc == 0) {
        memcpy(mac, c, (macKeySpec & kMacFullLength) ? 8 : 4);
    }
    ii_alg::Wipe(c, sizeof(c));
    return rc;
}

int Sm4SetKey(Sm4KeyCtx* ctx, const uint8_t* key, uint32_t keyLen) {
    if (ctx == nullptr || key == nullptr || keyLen != 16) {
        return 0;
    }
    // Clearing sets rkDirection to 2, so round keys from an earlier key are never used, and the
    // next Sm4CryptBlock expands fresh ones.
    Sm4ClearKey(ctx);
    memcpy(ctx->key, key, 16);
    return 1;
}

void Sm4ExpandKey(Sm4KeyCtx* ctx, uint32_t direction) {
    if (ctx == nullptr) {
        return;
    }
    uint32_t d = direction != 0 ? 1 : 0;
    Sm4RoundKeys(ctx->key, d, ctx->rk);
    ctx->rkDirection = d;
}

void Sm4CryptBlock(Sm4KeyCtx* ctx, uint8_t out[16], const uint8_t in[16], uint32_t direction) {
    if (ctx == nullptr || out == nullptr || in == nullptr || direction > 1) {
        return;
    }
    // Keys are expanded only when none are loaded or they are for the other direction, so
    // alternating directions re-expands on every call.
    if (ctx->rkDirection != direction) {
        Sm4ExpandKey(ctx, direction);
    }
    Sm4Block(ctx->rk, in, out);
}

void Sm4ClearKey(Sm4KeyCtx* ctx) {
    if (ctx != nullptr) {
        ii_alg::Wipe(ctx, sizeof(*ctx));
        // 2 matches neither direction, so a cleared context expands its keys before its next
        // block.
        ctx->rkDirection = 2;
    }
}

int Sm4EcbEncrypt(const uint8_t* key, uint32_t keyLen, const uint8_t* in, uint32_t length, uint8_t* out,
                  uint32_t* outLen) {
    if (key == nullptr || keyLen != 16 || in == nullptr || outLen == nullptr || length == 0 || length % 16 != 0) {
        return 0;
    }
    *outLen = length;
    // A size query reports the length before any key is loaded or any byte is written.
    if (out == nullptr) {
        return 1;
    }
    Sm4KeyCtx ctx;
    Sm4SetKey(&ctx, key, keyLen);
    Sm4ExpandKey(&ctx, 0);
    // Blocks are independent in ECB, so in and out may be the same buffer.
    for (uint32_t off = 0; off < length; off += 16) {
        uint8_t block[16];
        memcpy(block, in + off, 16);
        Sm4CryptBlock(&ctx, out + off, block, 0);
        ii_alg::Wipe(block, sizeof(block));
    }
    Sm4ClearKey(&ctx);
    return 1;
}

int Sm4Mac(const uint8_t* key, uint32_t keyLen, const uint8_t* data, uint32_t length, uint8_t mac[8],
           const uint8_t* iv) {
    if (key == nullptr || keyLen != 16 || data == nullptr || mac == nullptr || length == 0) {
        return 0;
    }
    uint8_t c[16] = {0};
    if (iv != nullptr) {
        memcpy(c, iv, 16);
    }
    Sm4KeyCtx ctx;
    Sm4SetKey(&ctx, key, keyLen);
    Sm4ExpandKey(&ctx, 0);
    uint32_t full = length / 16 * 16;
    for (uint32_t off = 0; off < full; off += 16) {
        for (int i = 0; i < 16; i++) {
            c[i] ^= data[off + i];
        }
        Sm4CryptBlock(&ctx, c, c, 0);
    }
    uint32_t rest = length - full;
    for (uint32_t i = 0; i < rest; i++) {
        c[i] ^= data[full + i];
    }
    // This follows the same chaining and padding as DesMac, with 16-byte blocks. Length 20 gives
    // full 16 and rest 4, so 0x80 lands in c[4] and two blocks are enciphered in all. Only the
    // first 8 bytes of the final block form the MAC.
    c[rest] ^= 0x80;
    Sm4CryptBlock(&ctx, c, c, 0);
    memcpy(mac, c, 8);
    Sm4ClearKey(&ctx);
    ii_alg::Wipe(c, sizeof(c));
    return 1;
}
