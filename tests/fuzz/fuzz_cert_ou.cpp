// The subject walk that decides the PIN cache: the first organisational
// unit of a certificate read from the token, against OpenSSL's reading of
// the same certificate. Byte 0 gives the room of the caller's text (1 to
// 65 bytes, the scan's is 65), the rest is the certificate, copied to a
// buffer of its exact size so that a read past its end is a finding. A
// found unit is NUL-terminated within the room and its bytes are bytes of
// the certificate; where OpenSSL reads the certificate, the walk finds a
// unit exactly when OpenSSL finds one in the subject, and it is the first
// one's value, cut to the room.
#include <string.h>

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <vector>

#include "ii/slot/slot_ops.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

// A name built afresh from the entries OpenSSL read (its encoding to be
// made anew, not the one it was read from).
X509_NAME* FreshName(const X509_NAME* name) {
    X509_NAME* fresh = X509_NAME_new();
    for (int i = 0; fresh != nullptr && i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        const bool same_set = i > 0 && X509_NAME_ENTRY_set(e) == X509_NAME_ENTRY_set(X509_NAME_get_entry(name, i - 1));
        if (X509_NAME_add_entry(fresh, e, -1, same_set ? -1 : 0) != 1) {
            X509_NAME_free(fresh);
            fresh = nullptr;
        }
    }
    return fresh;
}

// Whether the certificate is DER as OpenSSL reads it: encoded anew (names
// and the signed part made afresh), it gives the same bytes. OpenSSL also
// reads BER (indefinite lengths, a primitive SEQUENCE for a name), which
// the walk refuses.
bool IsDer(const X509* x, const std::vector<uint8_t>& der) {
    X509* y = X509_dup(x);
    X509_NAME* subject = y != nullptr ? FreshName(X509_get_subject_name(x)) : nullptr;
    X509_NAME* issuer = y != nullptr ? FreshName(X509_get_issuer_name(x)) : nullptr;
    unsigned char* tbs = nullptr;
    unsigned char* all = nullptr;
    int n = 0;
    bool same = subject != nullptr && issuer != nullptr && X509_set_subject_name(y, subject) == 1 &&
                X509_set_issuer_name(y, issuer) == 1 && i2d_re_X509_tbs(y, &tbs) > 0 && (n = i2d_X509(y, &all)) > 0 &&
                static_cast<size_t>(n) <= der.size() && memcmp(all, der.data(), static_cast<size_t>(n)) == 0;
    OPENSSL_free(tbs);
    OPENSSL_free(all);
    X509_NAME_free(subject);
    X509_NAME_free(issuer);
    X509_free(y);
    return same;
}

// OpenSSL's first OU of the subject: 1 and its bytes, 0 for none, -1 when
// OpenSSL does not read the certificate or reads it as BER only.
int OpenSslOu(const std::vector<uint8_t>& der, std::vector<uint8_t>* ou) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x == nullptr || !IsDer(x, der)) {
        X509_free(x);
        return -1;
    }
    const X509_NAME* name = X509_get_subject_name(x);
    int found = 0;
    const int at = X509_NAME_get_index_by_NID(name, NID_organizationalUnitName, -1);
    if (at >= 0) {
        const ASN1_STRING* v = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
        ou->assign(ASN1_STRING_get0_data(v), ASN1_STRING_get0_data(v) + ASN1_STRING_length(v));
        found = 1;
    }
    X509_free(x);
    return found;
}

}  // namespace

II_FUZZ_TARGET(cert_ou) {
    if (size < 1) {
        return 0;
    }
    const uint32_t cap = 1u + data[0] % 65u;
    std::vector<uint8_t> der(data + 1, data + size);
    std::vector<char> ou(cap, 'x');
    const uint32_t rc = CertSubjectFirstOu(der.data(), static_cast<uint32_t>(der.size()), ou.data(), cap);
    if (rc == 0) {
        size_t len = strnlen(ou.data(), cap);
        if (len == cap) {
            __builtin_trap();
        }
        bool inside = len == 0;
        for (size_t at = 0; at + len <= der.size() && !inside; ++at) {
            inside = memcmp(der.data() + at, ou.data(), len) == 0;
        }
        if (!inside) {
            __builtin_trap();
        }
    }
    std::vector<uint8_t> theirs;
    const int found = OpenSslOu(der, &theirs);
    if (found < 0) {
        return 0;
    }
    if ((rc == 0) != (found == 1) || (found == 0 && rc != 21)) {
        __builtin_trap();
    }
    if (found == 1) {
        const size_t k = theirs.size() < cap - 1 ? theirs.size() : cap - 1;
        if (memcmp(ou.data(), theirs.data(), k) != 0 || ou[k] != 0) {
            __builtin_trap();
        }
    }
    return 0;
}
