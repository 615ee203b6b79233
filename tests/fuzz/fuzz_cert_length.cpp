// The certificate import's reading of the outer element's length, on the
// bytes a page's certificate text decodes to, against OpenSSL's reading of
// the same header. The function does not look at the tag, so OpenSSL is
// given the bytes with a SEQUENCE tag (30) in place of the first. Where
// either reads a header whose element fits in the bytes, both give the
// same total length; an element that runs past the bytes gets the same
// announced length from both. OpenSSL also reads the indefinite form and
// long forms above four octets, which the function refuses (0).
#include <openssl/asn1.h>
#include <openssl/err.h>

#include <vector>

#include "plugins/enrollment/envelope_text.h"
#include "tests/fuzz/fuzz_target.h"

II_FUZZ_TARGET(cert_length) {
    const uint64_t ours = CertificateOuterLength(data, size);
    std::vector<uint8_t> bytes(data, data + size);
    if (size > 0) {
        bytes[0] = 0x30;
    }
    const unsigned char* p = bytes.data();
    long content = 0;
    int tag = 0;
    int xclass = 0;
    int ret = 0x80;
    if (size > 0) {
        ret = ASN1_get_object(&p, &content, &tag, &xclass, static_cast<long>(size));
        ERR_clear_error();
    }
    // 0x80 alone: no header (a constructed header that runs past the
    // bytes is 0xA0, the indefinite form 0x21).
    const bool header = ret != 0x80;
    const bool indefinite = header && (ret & 1) != 0;
    uint64_t theirs = 0;
    if (header && !indefinite) {
        theirs = static_cast<uint64_t>(p - bytes.data()) + static_cast<uint64_t>(content);
    }
    const bool ours_fits = ours != 0 && ours <= size;
    const bool theirs_fits = theirs != 0 && theirs <= size;
    if (ours != 0 && ours != theirs) {
        __builtin_trap();
    }
    if (theirs_fits && !ours_fits) {
        // Only the forms the function leaves to others.
        if (size < 2 || data[1] <= 0x84) {
            __builtin_trap();
        }
    }
    if (indefinite && (size < 2 || data[1] != 0x80)) {
        __builtin_trap();
    }
    if (header && !indefinite && size >= 2 && data[1] <= 0x84 && ours != theirs) {
        __builtin_trap();
    }
    return 0;
}
