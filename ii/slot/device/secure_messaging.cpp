// Wrapping and unwrapping of secure-messaging commands and replies.
#include <string.h>

#include <vector>

#include "libs/alg/des.h"
#include "libs/alg/sm4.h"
#include "libs/base/bytes.h"
#include "libs/base/out_buffer.h"
#include "ii/slot/device/secure_channel.h"
#include "ii/slot/slot_status.h"
#include "libs/base/wiped.h"

namespace {

// Plaintext buffers, wiped on every path out.
using Scratch = ii_slot::WipedBytes;

// cmd || 80 00.. up to the block; aligned commands get no padding.
// Pad bytes that take len up to a whole number of blocks (0 when aligned).
uint32_t PadLength(uint32_t len, uint32_t block) { return (block - len % block) % block; }

// cmd[0..len) then 80 00.. into out (len + p bytes, zero-filled).
void PadInto(const uint8_t* cmd, uint32_t len, uint32_t p, Scratch* out) {
    // out must already be len + p bytes; its fill supplies the 00 bytes after the marker.
    memcpy(out->data(), cmd, len);
    // An aligned command (p 0) gets no marker; writing one would land one byte past the end of
    // out.
    if (p > 0) {
        (*out)[len] = 0x80;
    }
}

// Pad bytes 80 00.. (p of them) at the end of text[0..n).
bool PadOk(const uint8_t* text, uint32_t n, uint32_t p) {
    // An aligned plaintext has no pad bytes to check; callers keep p at most n.
    if (p == 0) {
        return true;
    }
    // The pad must start with 80 exactly p bytes from the end, followed by zeros: for n 16 and p
    // 4, text[12] is 80 and text[13..15] are 00.
    if (text[n - p] != 0x80) {
        return false;
    }
    for (uint32_t i = n - p + 1; i < n; ++i) {
        if (text[i] != 0) {
            return false;
        }
    }
    return true;
}

// The return on success is whatever CardStatusFromSw gives for sw, so a card status comes back
// together with its data; an empty body never counts as too small.
uint32_t CopyOut(const uint8_t* data, uint32_t len, uint16_t sw, uint8_t* out, uint32_t* out_len) {
    // A null out is no size query here: the reply has nowhere to go.
    if (ii_base::CopyOutBuffer(data, len, out, out_len) != ii_base::OutBuffer::kFits && len > 0) {
        return SLOT_E_BUFFER_TOO_SMALL;
    }
    *out_len = len;
    return CardStatusFromSw(sw);
}

// Rejects any null pointer, an empty command, or one longer than HID_SM_MAX_COMMAND, before any
// buffer is sized from len.
bool BadWrapArgs(const HidSession* s, const uint8_t* cmd, uint32_t len, uint8_t* out, uint32_t* out_len,
                 uint8_t* type) {
    return s == nullptr || cmd == nullptr || len == 0 || len > HID_SM_MAX_COMMAND || out == nullptr ||
           out_len == nullptr || type == nullptr;
}

}  // namespace

extern "C" uint32_t ApduSmEncRsa(const HidSession* s, const uint8_t* cmd, uint32_t len, uint8_t* out, uint32_t cap,
                                 uint32_t* out_len, uint8_t* type) {
    if (BadWrapArgs(s, cmd, len, out, out_len, type)) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // Example: a 10-byte command with 8-byte DES blocks gets p 6, a 16-byte text and a 21-byte
    // frame.
    uint32_t p = PadLength(len, kDesBlockBytes);
    Scratch text(len + p);
    PadInto(cmd, len, p, &text);
    uint32_t total = 5 + static_cast<uint32_t>(text.size());
    // The needed size is reported before anything is encrypted or written.
    if (cap < total) {
        *out_len = total;
        return SLOT_E_BUFFER_TOO_SMALL;
    }
    uint32_t clen = 0;
    if (DesCipher(s->key, kKindDes3Two, nullptr, text.data(), static_cast<uint32_t>(text.size()), out + 5,
                  &clen, 0, 0) != 1) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // The header goes in only after encryption succeeded: pad count, then the session tag
    // big-endian, then the frame type 0x24.
    out[0] = static_cast<uint8_t>(p);
    ii_base::StoreBe32(out + 1, s->tag);
    *out_len = total;
    *type = 0x24;
    return SLOT_OK;
}

extern "C" uint32_t ApduSmDecRsa(const HidSession* s, const uint8_t* payload, uint32_t n, uint8_t* out,
                                 uint32_t* out_len) {
    if (s == nullptr || payload == nullptr || out_len == nullptr) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // At least one 8-byte block must follow the 5-byte header (13 bytes), the rest must be whole
    // blocks, and the tag must be this session's.
    if (n < 13 || (n - 5) % kDesBlockBytes != 0 || ii_base::LoadBe32(payload + 1) != s->tag) {
        return SLOT_E_MALFORMED;
    }
    uint32_t m = n - 5;
    uint32_t p = payload[0];
    // A count above 7 cannot come from 8-byte padding, and the text must hold the pad plus a
    // 2-byte status word.
    if (p > 7 || m < p + 2) {
        return SLOT_E_MALFORMED;
    }
    Scratch text(m);
    uint32_t tlen = 0;
    if (DesCipher(s->key, kKindDes3Two, nullptr, payload + 5, m, text.data(), &tlen, 0, 1) != 1) {
        return SLOT_E_MALFORMED;
    }
    if (!PadOk(text.data(), m, p)) {
        return SLOT_E_MALFORMED;
    }
    // The plaintext is body, status word, then pad: for m 16 and p 4 the body is 10 bytes and the
    // status word is text[10..11].
    uint32_t dlen = m - p - 2;
    uint16_t sw = static_cast<uint16_t>(text[dlen] << 8 | text[dlen + 1]);
    return CopyOut(text.data(), dlen, sw, out, out_len);
}

extern "C" uint32_t ApduSmEncSm2(const HidSession* s, const uint8_t* cmd, uint32_t len, uint8_t* out, uint32_t cap,
                                 uint32_t* out_len, uint8_t* type) {
    if (BadWrapArgs(s, cmd, len, out, out_len, type)) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // Example: 20 bytes with 16-byte SM4 blocks gives p 12, 32 padded bytes, lc 40 and 45 bytes in
    // all.
    uint32_t p = PadLength(len, kSm4BlockBytes);
    Scratch text(len + p);
    PadInto(cmd, len, p, &text);
    uint32_t padded = static_cast<uint32_t>(text.size());
    uint32_t lc = 8 + padded;
    // An lc of 256 or more (248 or more padded bytes) takes the extended form 00 hi lo, two more
    // header bytes.
    uint32_t head = lc < 256 ? 5 : 7;
    uint32_t total = head + lc;
    if (cap < total) {
        *out_len = total;
        return SLOT_E_BUFFER_TOO_SMALL;
    }
    out[0] = 0x80;
    out[1] = 0x33;
    out[2] = 0x53;
    out[3] = 0x4D;
    if (lc < 256) {
        out[4] = static_cast<uint8_t>(lc);
    } else {
        out[4] = 0;
        out[5] = static_cast<uint8_t>(lc >> 8);
        out[6] = static_cast<uint8_t>(lc);
    }
    uint8_t* d = out + head;
    // The data prefix is three zero bytes, the pad count and the big-endian tag; the ciphertext
    // follows at d + 8.
    d[0] = 0;
    d[1] = 0;
    d[2] = 0;
    d[3] = static_cast<uint8_t>(p);
    ii_base::StoreBe32(d + 4, s->tag);
    uint32_t clen = 0;
    if (Sm4Cipher(s->key, nullptr, text.data(), padded, d + 8, &clen, 0, 0) != 1) {
        return SLOT_E_BAD_ARGUMENT;
    }
    *out_len = total;
    *type = 4;
    return SLOT_OK;
}

extern "C" uint32_t ApduSmDecSm2(const HidSession* s, const uint8_t* data, uint32_t n, uint8_t* out,
                                 uint32_t* out_len) {
    // Null data passes only with n 0, which is then refused below.
    if (s == nullptr || out_len == nullptr || (data == nullptr && n > 0)) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // A length off the 16-byte grid has its own code, separate from replies that fail after
    // decryption.
    if (n % kSm4BlockBytes != 0) {
        return SLOT_E_BAD_SM4_REPLY;
    }
    // An empty reply is a multiple of 16 too, but carries no pad count.
    if (n == 0) {
        return SLOT_E_MALFORMED;
    }
    Scratch text(n);
    uint32_t tlen = 0;
    if (Sm4Cipher(s->key, nullptr, data, n, text.data(), &tlen, 0, 1) != 1) {
        return SLOT_E_MALFORMED;
    }
    // Here the pad count is the first plaintext byte, not a clear header byte as in the DES reply.
    uint32_t p = text[0];
    // p + 3 covers the count byte, the status word and the pad; a p above 15 cannot come from
    // 16-byte padding.
    if (p > 15 || p + 3 > n || !PadOk(text.data(), n, p)) {
        return SLOT_E_MALFORMED;
    }
    // For n 32 and p 5, the body is text[1..25), the status word is text[25..26] and the pad is
    // text[27..31].
    uint32_t dlen = n - p - 3;
    uint16_t sw = static_cast<uint16_t>(text[1 + dlen] << 8 | text[2 + dlen]);
    return CopyOut(text.data() + 1, dlen, sw, out, out_len);
}
