/*
 * Computes MD2 over 16-byte blocks. Update feeds a block buffer, and each full block is mixed both
 * into the 16-byte state and into a running checksum. Finalisation pads the last block, runs the
 * checksum through as one more block and emits the state. The context is wiped at the end, so
 * Md2Init must run before it is reused.
 */
#include "libs/alg/md2.h"

#include <string.h>

#include "libs/alg/alg_bytes.h"
#include "libs/alg/hash_block.h"

using namespace ii_alg;

namespace {

// The substitution built from the digits of pi, RFC 1319 section 3.2.
const uint8_t kPiSubst[256] = {
    41,  46,  67,  201, 162, 216, 124, 1,   61,  54,  84,  161, 236, 240, 6,   19,  98,  167, 5,   243, 192, 199,
    115, 140, 152, 147, 43,  217, 188, 76,  130, 202, 30,  155, 87,  60,  253, 212, 224, 22,  103, 66,  111, 24,
    138, 23,  229, 18,  190, 78,  196, 214, 218, 158, 222, 73,  160, 251, 245, 142, 187, 47,  238, 122, 169, 104,
    121, 145, 21,  178, 7,   63,  148, 194, 16,  137, 11,  34,  95,  33,  128, 127, 93,  154, 90,  144, 50,  39,
    53,  62,  204, 231, 191, 247, 151, 3,   255, 25,  48,  179, 72,  165, 181, 209, 215, 94,  146, 42,  172, 86,
    170, 198, 79,  184, 56,  210, 150, 164, 125, 182, 118, 252, 107, 226, 156, 116, 4,   241, 69,  157, 112, 89,
    100, 113, 135, 32,  134, 91,  207, 101, 230, 45,  168, 2,   27,  96,  37,  173, 174, 176, 185, 246, 28,  70,
    97,  105, 52,  64,  126, 15,  85,  71,  163, 35,  221, 81,  175, 58,  195, 92,  249, 206, 186, 197, 234, 38,
    44,  83,  13,  110, 133, 40,  132, 9,   211, 223, 205, 244, 65,  129, 77,  82,  106, 220, 55,  200, 108, 193,
    171, 250, 36,  225, 123, 8,   12,  189, 177, 74,  120, 136, 149, 139, 227, 99,  232, 109, 233, 203, 213, 254,
    59,  0,   29,  57,  242, 239, 183, 14,  102, 88,  208, 228, 166, 119, 114, 248, 235, 117, 75,  10,  49,  68,
    80,  180, 143, 237, 31,  26,  219, 153, 141, 51,  159, 17,  131, 20,
};

// One 16-byte block into the state; the checksum block itself is run
// without updating the checksum (updateChecksum 0).
void Compress(Md2Ctx* ctx, const uint8_t* p, size_t blocks, bool updateChecksum) {
    // For each block, x holds the state, the block and their XOR. Eighteen passes substitute every
    // byte through kPiSubst, each result feeding the next lookup, and the first 16 bytes become
    // the new state.
    while (blocks--) {
        uint8_t x[48];
        for (int j = 0; j < 16; ++j) {
            x[j] = ctx->state[j];
            x[16 + j] = p[j];
            x[32 + j] = static_cast<uint8_t>(ctx->state[j] ^ p[j]);
        }
        uint32_t t = 0;
        for (uint32_t round = 0; round < 18; ++round) {
            for (int k = 0; k < 48; ++k) {
                x[k] = static_cast<uint8_t>(x[k] ^ kPiSubst[t]);
                t = x[k];
            }
            // After each pass, t advances by the pass number, modulo 256, before the next pass
            // begins.
            t = (t + round) & 0xFF;
        }
        memcpy(ctx->state, x, 16);
        Wipe(x, sizeof(x));
        if (updateChecksum) {
            // RFC 1319's text sets C[j] instead of XOR-ing into it; its
            // errata and its test suite use the XOR.
            uint8_t last = ctx->checksum[15];
            // last starts as the checksum's final byte. That byte is 0 for the first block, since
            // Md2Init zeroes it, and otherwise is the value the preceding block left, which
            // carries the chain across blocks.
            for (int j = 0; j < 16; ++j) {
                ctx->checksum[j] = static_cast<uint8_t>(ctx->checksum[j] ^ kPiSubst[p[j] ^ last]);
                last = ctx->checksum[j];
            }
        }
        p += 16;
    }
}

}  // namespace

void Md2Init(Md2Ctx* ctx) {
    memset(ctx, 0, sizeof(*ctx));
}

void Md2Update(Md2Ctx* ctx, const uint8_t* data, uint32_t len) {
    if (len == 0 || data == nullptr) {
        return;
    }
    AbsorbBlocks<16>(ctx->buf, &ctx->fill, data, len,
                     [ctx](const uint8_t* p, size_t n) { Compress(ctx, p, n, true); });
}

void Md2Final(Md2Ctx* ctx, uint8_t digest[kMd2DigestBytes]) {
    // Always 1 to 16 bytes of padding, each holding the count.
    const uint8_t pad = static_cast<uint8_t>(16 - ctx->fill);
    // Worked: with 13 bytes waiting, pad is 3 and bytes 13..15 become 0x03; with none waiting, a
    // whole block of 0x10 is added.
    memset(ctx->buf + ctx->fill, pad, pad);
    // The padded block updates the checksum as well, so the checksum covers the padding before it
    // is appended.
    Compress(ctx, ctx->buf, 1, true);
    uint8_t checksum[16];
    memcpy(checksum, ctx->checksum, sizeof(checksum));
    Compress(ctx, checksum, 1, false);
    memcpy(digest, ctx->state, kMd2DigestBytes);
    Wipe(checksum, sizeof(checksum));
    Wipe(ctx, sizeof(*ctx));
}
