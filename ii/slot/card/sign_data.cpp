/*
 * Checks and packages transaction data for signing with confirmation on the key. IsSignXmlLike and
 * SignDataHasDeclarations screen the raw text by byte search, and AdjustSignDataType settles the
 * sign-data type by hash and card version. SignConfirmWhole or SignConfirmPrepare fills a
 * SignConfirmData with what is sent; SignConfirmPrepare also hashes on the host the whole 64-byte
 * blocks before "<D>". SignConfirmPlan then splits the sent bytes into phase 1, or phases 4, 5 and
 * 6. BuildSignConfirmCommand encodes each step of that plan over the same SignConfirmData, and
 * MapSignConfirmResult turns the card's answer into the caller's code.
 */
#include "ii/slot/card/sign_data.h"

#include <string.h>

#include "libs/alg/digest_ctx.h"
#include "ii/slot/card/card_build.h"

namespace ii_slot {
namespace {

// ASCII only; bytes outside a-z pass unchanged.
uint8_t Upper(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c; }

// Whether word (upper case) starts at data[i], zero bytes between the
// characters skipped. The first character must be at i.
bool WordAt(const uint8_t* data, uint32_t length, uint32_t i, const char* word) {
    for (const char* w = word; *w != 0; ++w) {
        // The w != word test keeps the first character at i; zero bytes are skipped only before
        // later characters, so 16-bit text such as "<", 0, "!", 0, "D" still matches.
        while (i < length && data[i] == 0 && w != word) {
            ++i;
        }
        if (i >= length || Upper(data[i]) != static_cast<uint8_t>(*w)) {
            return false;
        }
        ++i;
    }
    return true;
}

// Offset of the first occurrence of pattern at or after from, or -1.
int64_t Find(const uint8_t* data, uint32_t length, uint32_t from, const char* pattern) {
    const uint32_t n = static_cast<uint32_t>(strlen(pattern));
    // A plain byte search; a pattern longer than the remaining data finds nothing.
    for (uint32_t i = from; i + n <= length; ++i) {
        if (memcmp(data + i, pattern, n) == 0) {
            return i;
        }
    }
    return -1;
}

}  // namespace

bool IsSignXmlLike(const uint8_t* data, uint32_t length) {
    static const char kPrefix[] = "<?xml";
    if (data == nullptr || length < sizeof kPrefix - 1 || memcmp(data, kPrefix, sizeof kPrefix - 1) != 0) {
        return false;
    }
    uint32_t from = sizeof kPrefix - 1;
    // Each part is searched from the end of the one before, so their order matters; a single
    // letter such as "R" matches that byte anywhere, not only as a tag name.
    for (const char* part : {"R", "H", "/H", "D", "/D", "/R"}) {
        const int64_t at = Find(data, length, from, part);
        if (at < 0) {
            return false;
        }
        from = static_cast<uint32_t>(at) + static_cast<uint32_t>(strlen(part));
    }
    return true;
}

bool SignDataHasDeclarations(const uint8_t* data, uint32_t length) {
    if (data == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < length; ++i) {
        // Every '<' in the text is tried, so a declaration anywhere is found.
        if (data[i] == '<' && (WordAt(data, length, i, "<!DOCTYPE") || WordAt(data, length, i, "<!ENTITY"))) {
            return true;
        }
    }
    return false;
}

uint32_t AdjustSignDataType(uint32_t type, uint32_t alg_id, bool old_card) {
    if (alg_id == kCalgSignSha256) {
        // SHA-256 keeps types 2 and 3 but turns plain data into 3.
        return type == kSignDataPlain ? kSignDataFaulty : type;
    }
    if (alg_id == kCalgSignSm3 && !old_card) {
        return type;
    }
    // SM3 on an older card, and every other hash, lead to plain data.
    return kSignDataPlain;
}

void SignConfirmWhole(SignConfirmData* out, const uint8_t* data, uint32_t length) {
    memset(out, 0, sizeof *out);
    // A prefix of kSignWholeData makes BuildSignConfirmCommand leave out the prefix count and the
    // offset; state_len stays 0 from the memset.
    out->prefix = kSignWholeData;
    out->sent = data;
    out->sent_len = length;
}

uint32_t SignConfirmPrepare(SignConfirmData* out, const uint8_t* data, uint32_t length, uint32_t alg_id) {
    if (out == nullptr || data == nullptr || alg_id != kCalgSignSha256) {
        return SLOT_E_BAD_ARGUMENT;
    }
    memset(out, 0, sizeof *out);
    const uint32_t block = 64;
    const int64_t at = Find(data, length, 0, "<D>");
    // The second search starts one byte after the first match.
    if (at < 0 || Find(data, length, static_cast<uint32_t>(at) + 1, "<D>") >= 0) {
        return kSignBadData;  // none, or a second one the card might show instead
    }
    const int64_t comment = Find(data, length, 0, "<!--");
    const int64_t cdata = Find(data, length, 0, "<![CDATA[");
    if ((comment >= 0 && comment < at) || (cdata >= 0 && cdata < at)) {
        return kSignBadData;  // "<D>" could be read inside them by the card
    }
    const uint32_t o = static_cast<uint32_t>(at);
    // h rounds the offset of "<D>" down to a 64-byte block. Example: "<D>" at 200 gives h 192 and
    // offset 8; the offset is always below 64, so it fits its byte.
    const uint32_t h = o - o % block;
    // Only the bytes from h on are sent, and their count is held to 2048.
    if (length - h > kSignOldMaxSent) {
        return kSignBadData;
    }
    uint32_t n = sizeof out->state;
    // When "<D>" lies in the first block nothing is hashed, and the hash's initial chaining value
    // is sent.
    if (h == 0) {
        if (DigestGetInitialState(alg_id, out->state, &n) != 0) {
            return SLOT_E_BAD_ARGUMENT;
        }
    } else {
        DigestCtx ctx;
        memset(&ctx, 0, sizeof ctx);
        if (DigestInit(&ctx, alg_id) != 0) {
            return SLOT_E_BAD_ARGUMENT;
        }
        const bool ok = DigestUpdate(&ctx, data, h) == 0 && DigestGetState(&ctx, out->state, &n) == 0;
        // The hash context is freed before the result is checked, on success and on failure alike.
        HashFree(ctx.hashCtx);
        if (!ok) {
            return SLOT_E_BAD_ARGUMENT;
        }
    }
    out->state_len = n;
    out->prefix = h;
    out->offset = static_cast<uint8_t>(o - h);
    out->sent = data + h;
    out->sent_len = length - h;
    return SLOT_OK;
}

uint32_t SignConfirmPlan(uint32_t sent_len, bool sm2, SignConfirmStep* steps, uint32_t max) {
    if (steps == nullptr || max == 0) {
        return 0;
    }
    if (sent_len < kSignChunk) {
        steps[0] = {1, 0, sent_len};
        return 1;
    }
    const uint32_t first = sm2 ? kSignFirstChunkSm2 : kSignChunk;
    uint32_t count = 0;
    steps[count++] = {4, 0, first};
    uint32_t pos = first;
    // The test is >, so a remainder of exactly 1792 goes into phase 6. Example: 5000 bytes without
    // SM2 give phase 4 with 1792, phase 5 at 1792 and phase 6 at 3584 with 1416. Exactly 1792
    // bytes give phase 4 and an empty phase 6.
    while (sent_len - pos > kSignChunk) {
        if (count == max) {
            return 0;
        }
        steps[count++] = {5, pos, kSignChunk};
        pos += kSignChunk;
    }
    if (count == max) {
        return 0;
    }
    steps[count++] = {6, pos, sent_len - pos};
    return count;
}

uint32_t BuildSignConfirmCommand(const SignConfirmStep& step, uint8_t hid, uint16_t fid, const SignConfirmData& d,
                                 uint8_t* out, uint32_t cap) {
    // The chunk bounds are checked by subtraction, so start + length cannot overflow.
    if (out == nullptr || step.start > d.sent_len || step.length > d.sent_len - step.start ||
        step.length > kSignChunk || d.state_len > sizeof d.state) {
        return 0;
    }
    const uint8_t* chunk = d.sent + step.start;
    if (step.phase == 5 || step.phase == 6) {
        // An empty last chunk still carries its extended length, 00 00 00.
        if (cap < 7 + step.length) {
            return 0;
        }
        uint32_t i = PutHeader(out, 0x80, 0x38, step.phase, 0);
        i += PutLc(out + i, step.length, true);
        if (step.length > 0) {
            memcpy(out + i, chunk, step.length);
        }
        return i + step.length;
    }
    if (step.phase != 1 && step.phase != 4) {
        return 0;
    }
    const bool whole = d.prefix == kSignWholeData;
    const uint32_t value_len = step.length + (whole ? 0 : 5);
    // Body: C0 02 fid (4 bytes), C1 and its length (2), the state, C2 and a 2-byte length (3),
    // then the value. Example: 32 state bytes and a 1000-byte chunk with prefix give value 1005,
    // body 1046 and a 1053-byte command.
    const uint32_t body = 4 + 2 + d.state_len + 3 + value_len;
    if (cap < 7 + body) {
        return 0;
    }
    uint32_t i = PutHeader(out, 0x80, 0x38, step.phase, hid);
    i += PutLc(out + i, body, true);
    out[i++] = 0xC0;
    out[i++] = 0x02;
    i += PutBe16(out + i, fid);
    out[i++] = 0xC1;
    out[i++] = static_cast<uint8_t>(d.state_len);
    memcpy(out + i, d.state, d.state_len);
    i += d.state_len;
    out[i++] = 0xC2;
    i += PutBe16(out + i, static_cast<uint16_t>(value_len));
    if (!whole) {
        // The count of host-hashed bytes goes big-endian, then the offset of "<D>" in the sent
        // bytes.
        out[i++] = static_cast<uint8_t>(d.prefix >> 24);
        out[i++] = static_cast<uint8_t>(d.prefix >> 16);
        out[i++] = static_cast<uint8_t>(d.prefix >> 8);
        out[i++] = static_cast<uint8_t>(d.prefix);
        out[i++] = d.offset;
    }
    if (step.length > 0) {  // an empty chunk may have no data pointer
        memcpy(out + i, chunk, step.length);
    }
    return i + step.length;
}

uint32_t MapSignConfirmResult(uint32_t rc) {
    switch (rc) {
    // Card status words come in the 0x8061xxxx form; an already mapped cancel code keeps its
    // value.
    case 0x80616FF8u:
    case kSignCancelled:
        return kSignCancelled;
    case 0x80616FF9u:
        return kSignTimedOut;
    case 0x80616985u:
    case 0x80616FEBu:
        return kSignBadData;
    default:
        return rc;
    }
}

// Example: size 2 gives 256 bytes.
uint32_t SignConfirmSignatureLength(uint8_t size) { return size == 0 ? 64u : size * 128u; }

}  // namespace ii_slot
