// The subject walk that decides the PIN cache: the first organisational
// unit of a certificate read from the token, against OpenSSL's reading of
// the same certificate. Byte 0 gives the room of the caller's text (1 to
// 65 bytes, the scan's is 65), the rest is the certificate, copied to a
// buffer of its exact size so that a read past its end is a finding. A
// found unit is a view into the certificate, and its copy is that view cut
// to the room and NUL-terminated; where OpenSSL reads the certificate, the
// walk finds a unit exactly when OpenSSL's first unit of the subject is a
// directory string, with the same bytes, zero bytes and all (any other
// type OpenSSL keeps whole, tag and length with it; the walk refuses it),
// and finds none exactly when OpenSSL finds none.
#include <stddef.h>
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

// The types of a directory string.
bool IsDirectoryString(int type) {
    return type == V_ASN1_UTF8STRING || type == V_ASN1_PRINTABLESTRING || type == V_ASN1_T61STRING ||
           type == V_ASN1_UNIVERSALSTRING || type == V_ASN1_BMPSTRING;
}

// OpenSSL's first OU of the subject: 1 and its bytes for a directory
// string, 2 for a unit of another type, 0 for none, -1 when OpenSSL does
// not read the certificate or reads it as BER only.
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
        found = IsDirectoryString(ASN1_STRING_type(v)) ? 1 : 2;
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
    const uint32_t n = static_cast<uint32_t>(der.size());
    const uint8_t* value = nullptr;
    uint32_t value_len = 0;
    if (n == 0) {
        return 0;  // no certificate: a null argument
    }
    const uint32_t rc = CertSubjectFirstOuValue(der.data(), n, &value, &value_len);
    std::vector<char> ou(cap, 'x');
    if (CertSubjectFirstOu(der.data(), n, ou.data(), cap) != rc) {
        __builtin_trap();
    }
    if (rc == 0) {
        if (value < der.data() || value_len > n || value - der.data() > static_cast<ptrdiff_t>(n - value_len)) {
            __builtin_trap();
        }
        const uint32_t k = value_len < cap - 1 ? value_len : cap - 1;
        if (memcmp(ou.data(), value, k) != 0 || ou[k] != 0) {
            __builtin_trap();
        }
    } else if (value != nullptr || value_len != 0 || ou[0] != 0) {
        __builtin_trap();
    }
    std::vector<uint8_t> theirs;
    const int found = OpenSslOu(der, &theirs);
    if (found < 0) {
        return 0;
    }
    const uint32_t want = found == 1 ? 0u : found == 0 ? 21u : 17u;
    if (rc != want || (found == 1 && std::vector<uint8_t>(value, value + value_len) != theirs)) {
        __builtin_trap();
    }
    return 0;
}
