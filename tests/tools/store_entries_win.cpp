/*
 * Reads, adds and deletes entries of the current user's "MY" system store through crypt32.
 * ReadMyStore walks the store once and turns each certificate into a StoreEntry, converting its
 * subject and key-provider names to UTF-8 through Utf8. EntriesOf, EntryLines and FormatEntry only
 * reshape that list. AddForeignEntry and DeleteEntry each open the store for writing, commit and
 * close it within one call, so that other processes see the change. Both find an entry through
 * FindEntry, which matches on the SHA-1 of the encoded bytes.
 */
#include "tests/tools/store_entries.h"

#include <windows.h>
#include <wincrypt.h>

#include <stdio.h>

#include <algorithm>
#include <string>

namespace storetest {

namespace {

// Converts a null-terminated UTF-16 string; null or empty gives "". The size query counts the
// ending zero, so for L"ab" n is 3, the buffer receives "ab\0", and the resize drops the zero to
// leave 2 bytes. A failed size query also gives "".
std::string Utf8(const wchar_t* w) {
    if (w == nullptr || w[0] == 0) {
        return std::string();
    }
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) {
        return std::string();
    }
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, &s[0], n, nullptr, nullptr);
    s.resize(static_cast<size_t>(n - 1));
    return s;
}

}  // namespace

// The store is opened read-only, so reading never changes it; out is cleared first, so on false it
// is left empty.
bool ReadMyStore(std::vector<StoreEntry>* out) {
    out->clear();
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, L"MY");
    if (store == nullptr) {
        return false;
    }
    PCCERT_CONTEXT ctx = nullptr;
    // Passing the previous context back lets crypt32 free it, and the loop ends on null, so no
    // context is still held when the store closes.
    while ((ctx = CertEnumCertificatesInStore(store, ctx)) != nullptr) {
        StoreEntry e;
        wchar_t name[512] = {};
        CertGetNameStringW(ctx, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 512);
        e.subject = Utf8(name);
        e.der.assign(ctx->pbCertEncoded, ctx->pbCertEncoded + ctx->cbCertEncoded);
        BYTE hash[20];
        DWORD hash_len = sizeof hash;
        // 20 bytes become 40 upper-case hex digits, two per byte; hex holds two digits and the
        // ending zero. When the property cannot be read, sha1 stays empty.
        if (CertGetCertificateContextProperty(ctx, CERT_SHA1_HASH_PROP_ID, hash, &hash_len)) {
            char hex[3];
            for (DWORD i = 0; i < hash_len; ++i) {
                snprintf(hex, sizeof hex, "%02X", hash[i]);
                e.sha1 += hex;
            }
        }
        DWORD len = 0;
        // The first call, with a null buffer, only reports the size. The property's bytes hold the
        // structure followed by the strings its pointers refer to, so the names are copied out
        // before buf goes away.
        if (CertGetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &len) && len > 0) {
            std::vector<uint8_t> buf(len);
            if (CertGetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &len)) {
                const CRYPT_KEY_PROV_INFO* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
                e.provider = Utf8(info->pwszProvName);
                e.container = Utf8(info->pwszContainerName);
                e.key_spec = info->dwKeySpec;
            }
        }
        out->push_back(std::move(e));
    }
    CertCloseStore(store, 0);
    return true;
}

// The match is exact and case-sensitive, and the store's order is kept; "" picks the entries
// without key-provider information.
std::vector<StoreEntry> EntriesOf(const std::vector<StoreEntry>& all, const std::string& provider) {
    std::vector<StoreEntry> out;
    for (const StoreEntry& e : all) {
        if (e.provider == provider) {
            out.push_back(e);
        }
    }
    return out;
}

std::string FormatEntry(const StoreEntry& e) {
    return e.sha1 + " " + std::to_string(e.key_spec) + " " + e.provider + "|" + e.container + "|" + e.subject;
}

// The lines are sorted so that comparisons do not depend on the store's enumeration order.
std::vector<std::string> EntryLines(const std::vector<StoreEntry>& entries) {
    std::vector<std::string> out;
    for (const StoreEntry& e : entries) {
        out.push_back(e.container + " " + std::to_string(e.key_spec) + " " + e.subject);
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool AddForeignEntry(const std::vector<uint8_t>& der, const wchar_t* provider, const wchar_t* container,
                     uint32_t keySpec) {
    // Whatever an earlier test program of the lane left under those bytes
    // goes first: the entry is made anew, with this property only.
    while (DeleteEntry(der)) {
    }
    // The property is set on this free-standing context before it is added, so the stored entry
    // carries it.
    PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (ctx == nullptr) {
        return false;
    }
    CRYPT_KEY_PROV_INFO info = {};
    info.pwszContainerName = const_cast<wchar_t*>(container);
    info.pwszProvName = const_cast<wchar_t*>(provider);
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = keySpec;
    bool ok = CertSetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, 0, &info) != FALSE;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    ok = ok && store != nullptr &&
         CertAddCertificateContextToStore(store, ctx, CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != FALSE;
    if (store != nullptr) {
        // Written out now: other processes read the store next.
        CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
        CertCloseStore(store, 0);
    }
    CertFreeCertificateContext(ctx);
    return ok;
}

// CryptHashCertificate with CALG_SHA1 gives the same 20 bytes that CERT_SHA1_HASH_PROP_ID holds,
// so CERT_FIND_SHA1_HASH finds exactly this encoding. Empty der gives null without hashing.
PCCERT_CONTEXT FindEntry(HCERTSTORE store, const std::vector<uint8_t>& der) {
    BYTE hash[20];
    DWORD n = sizeof hash;
    if (der.empty() ||
        !CryptHashCertificate(0, CALG_SHA1, 0, der.data(), static_cast<DWORD>(der.size()), hash, &n)) {
        return nullptr;
    }
    CRYPT_HASH_BLOB blob = {n, hash};
    return CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
}

bool DeleteEntry(const std::vector<uint8_t>& der) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    if (store == nullptr) {
        return false;
    }
    PCCERT_CONTEXT in = FindEntry(store, der);
    // CertDeleteCertificateFromStore also releases the found context. One call removes one entry,
    // which is why AddForeignEntry repeats it until it returns false.
    const bool ok = in != nullptr && CertDeleteCertificateFromStore(in) != FALSE;
    // Written out now: the store flushes on close only once none of its
    // contexts is left.
    CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    CertCloseStore(store, 0);
    return ok;
}

}  // namespace storetest
