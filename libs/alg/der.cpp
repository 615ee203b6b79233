/*
 * Builds the DER encodings described for DerEncode and measures received TLVs with DerGetLength.
 * For an OBJECT IDENTIFIER, OidContents parses the dotted text into arcs and PutBase128 writes
 * each arc into a local buffer. INTEGER and BIT STRING only trim the caller's bytes or put one
 * byte in front of them. DerEncode then sizes the contents and builds the header in a small array.
 * It writes body, optional prefix byte and header into out in that order, so out may also hold the
 * input data.
 */
#include "libs/alg/der.h"

#include <string.h>

namespace {

// Appends one arc in base 128, most significant group first.
uint32_t PutBase128(uint64_t v, uint8_t* out) {
    // Ten 7-bit groups cover any 64-bit value; groups are collected least significant first and
    // reversed on output.
    uint8_t tmp[10];
    uint32_t n = 0;
    do {
        tmp[n++] = (uint8_t)(v & 0x7F);
        v >>= 7;
    } while (v != 0);
    for (uint32_t i = 0; i < n; i++) {
        // Every byte but the last carries the continuation bit 0x80; for example 840 = 6 * 128 +
        // 72 gives 0x86 0x48.
        out[i] = (uint8_t)(tmp[n - 1 - i] | (i + 1 < n ? 0x80 : 0));
    }
    return n;
}

// Contents of an OBJECT IDENTIFIER from dotted text; 0 when malformed.
uint32_t OidContents(const char* text, uint32_t len, uint8_t* out) {
    uint64_t arcs[128];
    uint32_t count = 0;
    uint32_t i = 0;
    while (i < len) {
        if (count == 128) {
            return 0;
        }
        uint64_t v = 0;
        uint32_t digits = 0;
        while (i < len && text[i] >= '0' && text[i] <= '9') {
            v = v * 10 + (uint64_t)(text[i] - '0');
            if (v > UINT32_MAX) {
                return 0;
            }
            digits++;
            i++;
        }
        if (digits == 0) {
            return 0;
        }
        arcs[count++] = v;
        if (i < len) {
            // A separator must be one dot followed by more text, so "1.", "1..2" and a leading dot
            // are all refused.
            if (text[i] != '.' || i + 1 == len) {
                return 0;
            }
            i++;
        }
    }
    // The first two arcs merge into arcs[0] * 40 + arcs[1]: "1.2.840" gives 42, then 840. Only
    // with first arc 2 may the second reach 40 or more.
    if (count < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) {
        return 0;
    }
    uint32_t n = PutBase128(arcs[0] * 40 + arcs[1], out);
    for (uint32_t k = 2; k < count; k++) {
        n += PutBase128(arcs[k], out + n);
    }
    return n;
}

}  // namespace

uint32_t DerEncode(uint32_t tag, const uint8_t* data, uint32_t len, uint8_t* out, uint32_t outCap) {
    if (out == nullptr || tag > 0xFF || (data == nullptr && len > 0)) {
        return 0;
    }
    // Contents are assembled separately only for the OID; the others are a
    // prefix byte plus (part of) the data.
    uint8_t oid[kDerMaxOidText * 5 / 2 + 8];
    const uint8_t* body = data;
    uint64_t bodyLen = len;
    int prefix = -1;  // a byte put in front of the body, or none
    if (tag == kDerOid) {
        if (len > kDerMaxOidText) {
            return 0;
        }
        bodyLen = OidContents(reinterpret_cast<const char*>(data), len, oid);
        if (bodyLen == 0) {
            return 0;
        }
        body = oid;
    } else if (tag == kDerInteger) {
        // Leading zero bytes go but one byte always stays, so 00 00 00 becomes 00.
        while (bodyLen > 1 && body[0] == 0) {
            body++;
            bodyLen--;
        }
        // Empty data encodes zero: the prefix gives 02 01 00.
        if (bodyLen == 0) {
            prefix = 0;
        } else if (body[0] & 0x80) {
            prefix = 0;
        }
    } else if (tag == kDerBitString) {
        prefix = 0;
    }
    uint64_t contents = bodyLen + (prefix >= 0 ? 1 : 0);
    if (contents > UINT32_MAX) {
        return 0;
    }
    uint8_t header[6];
    uint32_t h = 0;
    header[h++] = (uint8_t)tag;
    if (contents < 0x80) {
        header[h++] = (uint8_t)contents;
    } else {
        // The fewest length bytes are used: contents 200 gives 81 C8, contents 300 gives 82 01 2C.
        uint32_t k = contents <= 0xFF ? 1 : contents <= 0xFFFF ? 2 : contents <= 0xFFFFFF ? 3 : 4;
        header[h++] = (uint8_t)(0x80 | k);
        for (uint32_t i = k; i > 0; i--) {
            header[h++] = (uint8_t)(contents >> (8 * (i - 1)));
        }
    }
    uint64_t total = h + contents;
    if (total > outCap) {
        return 0;
    }
    // out may hold the data itself: place the body first, from the back.
    if (bodyLen > 0) {
        // memmove tolerates overlap when data lies inside out; placing the body before prefix and
        // header keeps those writes from clobbering unread input.
        memmove(out + h + (prefix >= 0 ? 1 : 0), body, (size_t)bodyLen);
    }
    if (prefix >= 0) {
        out[h] = (uint8_t)prefix;
    }
    memcpy(out, header, h);
    return (uint32_t)total;
}

uint32_t DerGetLength(const uint8_t* tlv, uint32_t tlvLen, uint32_t* lengthFieldSize) {
    if (tlv == nullptr || tlvLen < 2) {
        return 0;
    }
    uint64_t contents = 0;
    uint32_t field = 1;
    if (tlv[1] & 0x80) {
        uint32_t k = tlv[1] & 0x7F;
        if (k > 4 || 2 + k > tlvLen) {
            return 0;
        }
        for (uint32_t i = 0; i < k; i++) {
            contents = contents << 8 | tlv[2 + i];
        }
        field = 1 + k;
    } else {
        contents = tlv[1];
    }
    // Example: 30 82 01 00 gives field 3 and contents 256, so total 260; summing in 64 bits keeps
    // the comparison with tlvLen from wrapping.
    uint64_t total = 1 + field + contents;
    if (total > tlvLen) {
        return 0;
    }
    if (lengthFieldSize != nullptr) {
        *lengthFieldSize = field;
    }
    return (uint32_t)total;
}
