// The V2.0 stand-in's CryptoAPI face, "Dalvern CSP for RVLT v2.0": just
// enough provider for the callers to find keys, list containers, read
// certificates and delete a container. Every entry advapi32 binds is
// exported; those without a job answer ERROR_CALL_NOT_IMPLEMENTED. No
// signing: the tools' checks reach the container and compare its
// certificate.
#include <windows.h>
#include <wincrypt.h>

#include <string.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "libs/oslayer/provider_vtable.h"
#include "tests/dvcsp/dvcsp_core.h"

namespace {

// What CPAcquireContext answers when no V2.0 key is plugged, so that a
// presence test can rely on it.
const DWORD kNoKeyError = static_cast<DWORD>(SCARD_E_NO_SMARTCARD);

struct Context {
    bool verify = false;
    dvcsp::ContainerRef container;  // unset for a verify context
    // PP_ENUMCONTAINERS: the next (slot, position) to look at, as
    // (slot - 1) * positions + position; or, with the walk by ordinal,
    // the next place in the current list.
    uint32_t enumNext = 0;
};

uint32_t WalkKey(const dvcsp::ContainerRef& r) {
    return (r.slot - 1) * DVCSP_CONTAINER_COUNT + r.index;
}

struct Key {
    Context* owner = nullptr;
    dvcsp::ContainerRef container;
    DWORD keySpec = 0;
};

// Handles are the objects' addresses, known by membership.
std::mutex g_lock;
std::set<Context*> g_contexts;
std::set<Key*> g_keys;

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

Context* FindContext(HCRYPTPROV h) {
    auto* c = reinterpret_cast<Context*>(h);
    return g_contexts.count(c) != 0 ? c : nullptr;
}

Key* FindKey(HCRYPTKEY h) {
    auto* k = reinterpret_cast<Key*>(h);
    return g_keys.count(k) != 0 ? k : nullptr;
}

// The output-buffer rule: a null buffer asks the size, a short one gives
// ERROR_MORE_DATA and the size.
BOOL PutBytes(const void* data, DWORD size, BYTE* out, DWORD* outLen) {
    if (outLen == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (out == nullptr) {
        *outLen = size;
        return TRUE;
    }
    if (*outLen < size) {
        *outLen = size;
        return Fail(ERROR_MORE_DATA);
    }
    memcpy(out, data, size);
    *outLen = size;
    return TRUE;
}

}  // namespace

extern "C" {

BOOL WINAPI CPAcquireContext(HCRYPTPROV* phProv, LPSTR pszContainer, DWORD dwFlags, ProviderVTable* pVTable) {
    const DWORD known = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET |
                        CRYPT_SILENT;
    if (phProv == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    *phProv = 0;
    if ((dwFlags & ~known) != 0) {
        return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    }
    if ((dwFlags & CRYPT_NEWKEYSET) != 0) {
        // Containers come with the key; none is made here.
        return Fail(ERROR_CALL_NOT_IMPLEMENTED);
    }
    std::string name = pszContainer != nullptr ? pszContainer : "";
    if ((dwFlags & CRYPT_VERIFYCONTEXT) != 0) {
        if ((dwFlags & CRYPT_DELETEKEYSET) != 0) {
            return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
        }
        if (!dvcsp::AnyKeyPlugged()) {
            return Fail(kNoKeyError);
        }
        auto* c = new Context;
        c->verify = true;
        std::lock_guard<std::mutex> g(g_lock);
        g_contexts.insert(c);
        *phProv = reinterpret_cast<HCRYPTPROV>(c);
        return TRUE;
    }
    dvcsp::ContainerRef found;
    if (!dvcsp::AnyKeyPlugged()) {
        return Fail(kNoKeyError);
    }
    if ((dwFlags & CRYPT_DELETEKEYSET) != 0 && name.empty()) {
        // A delete names its container: a missing name never falls back to
        // the first container of the first key.
        return Fail(static_cast<DWORD>(NTE_BAD_KEYSET_PARAM));
    }
    if (!dvcsp::FindContainer(name, &found)) {
        return Fail(static_cast<DWORD>(NTE_BAD_KEYSET));
    }
    if ((dwFlags & CRYPT_DELETEKEYSET) != 0) {
        switch (dvcsp::DeleteContainer(found)) {
        case dvcsp::kDeleted:
            return TRUE;
        case dvcsp::kDeleteRefused:
            return Fail(static_cast<DWORD>(NTE_PERM));
        default:
            return Fail(static_cast<DWORD>(NTE_BAD_KEYSET));
        }
    }
    auto* c = new Context;
    c->container = found;
    std::lock_guard<std::mutex> g(g_lock);
    g_contexts.insert(c);
    *phProv = reinterpret_cast<HCRYPTPROV>(c);
    return TRUE;
}

BOOL WINAPI CPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
    std::lock_guard<std::mutex> g(g_lock);
    Context* c = FindContext(hProv);
    if (c == nullptr) {
        return Fail(static_cast<DWORD>(NTE_BAD_UID));
    }
    for (auto it = g_keys.begin(); it != g_keys.end();) {
        if ((*it)->owner == c) {
            delete *it;
            it = g_keys.erase(it);
        } else {
            ++it;
        }
    }
    g_contexts.erase(c);
    delete c;
    return dwFlags == 0 ? TRUE : Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
}

BOOL WINAPI CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
    std::lock_guard<std::mutex> g(g_lock);
    Context* c = FindContext(hProv);
    if (c == nullptr) {
        return Fail(static_cast<DWORD>(NTE_BAD_UID));
    }
    switch (dwParam) {
    case PP_NAME: {
        static const char kName[] = DVCSP_PROVIDER_NAME;
        return PutBytes(kName, sizeof(kName), pbData, pdwDataLen);
    }
    case PP_CONTAINER:
    case PP_UNIQUE_CONTAINER:
        if (c->verify) {
            return Fail(static_cast<DWORD>(NTE_BAD_KEYSET));
        }
        return PutBytes(c->container.name.c_str(), static_cast<DWORD>(c->container.name.size() + 1), pbData,
                        pdwDataLen);
    case PP_ENUMCONTAINERS: {
        if ((dwFlags & CRYPT_FIRST) != 0) {
            c->enumNext = 0;
        }
        // The keys are read afresh at every step. By default the walk goes
        // on after the container last returned: a container deleted
        // meanwhile neither comes back nor makes the walk skip the one
        // after it. Switched to count in the current list, as a provider
        // may, the container after a deleted one is skipped.
        const bool byOrdinal = dvcsp::WalkByOrdinal();
        const dvcsp::ContainerRef* next = nullptr;
        std::vector<dvcsp::ContainerRef> all = dvcsp::PluggedContainers();
        if (byOrdinal) {
            next = c->enumNext < all.size() ? &all[c->enumNext] : nullptr;
        } else {
            for (const dvcsp::ContainerRef& r : all) {
                if (WalkKey(r) >= c->enumNext) {
                    next = &r;
                    break;
                }
            }
        }
        if (next == nullptr) {
            return Fail(ERROR_NO_MORE_ITEMS);
        }
        const std::string& n = next->name;
        if (!PutBytes(n.c_str(), static_cast<DWORD>(n.size() + 1), pbData, pdwDataLen)) {
            return FALSE;
        }
        if (pbData != nullptr) {
            c->enumNext = byOrdinal ? c->enumNext + 1 : WalkKey(*next) + 1;
        }
        return TRUE;
    }
    default:
        return Fail(static_cast<DWORD>(NTE_BAD_TYPE));
    }
}

BOOL WINAPI CPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
    std::lock_guard<std::mutex> g(g_lock);
    Context* c = FindContext(hProv);
    if (c == nullptr) {
        return Fail(static_cast<DWORD>(NTE_BAD_UID));
    }
    if (phUserKey == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (c->verify) {
        return Fail(static_cast<DWORD>(NTE_BAD_KEYSET));
    }
    if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) {
        return Fail(static_cast<DWORD>(NTE_BAD_KEY));
    }
    std::vector<uint8_t> cert;
    if (!dvcsp::ReadContainerCert(c->container, dwKeySpec, &cert)) {
        return Fail(static_cast<DWORD>(NTE_NO_KEY));
    }
    auto* k = new Key;
    k->owner = c;
    k->container = c->container;
    k->keySpec = dwKeySpec;
    g_keys.insert(k);
    *phUserKey = reinterpret_cast<HCRYPTKEY>(k);
    return TRUE;
}

BOOL WINAPI CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                          DWORD dwFlags) {
    std::lock_guard<std::mutex> g(g_lock);
    Context* c = FindContext(hProv);
    Key* k = FindKey(hKey);
    if (c == nullptr) {
        return Fail(static_cast<DWORD>(NTE_BAD_UID));
    }
    if (k == nullptr || k->owner != c) {
        return Fail(static_cast<DWORD>(NTE_BAD_KEY));
    }
    switch (dwParam) {
    case KP_CERTIFICATE: {
        std::vector<uint8_t> cert;
        if (!dvcsp::ReadContainerCert(k->container, k->keySpec, &cert)) {
            return Fail(static_cast<DWORD>(NTE_NO_KEY));
        }
        return PutBytes(cert.data(), static_cast<DWORD>(cert.size()), pbData, pdwDataLen);
    }
    case KP_ALGID: {
        DWORD alg = k->keySpec == AT_KEYEXCHANGE ? CALG_RSA_KEYX : CALG_RSA_SIGN;
        return PutBytes(&alg, sizeof(alg), pbData, pdwDataLen);
    }
    default:
        return Fail(static_cast<DWORD>(NTE_BAD_TYPE));
    }
}

BOOL WINAPI CPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey) {
    std::lock_guard<std::mutex> g(g_lock);
    Key* k = FindKey(hKey);
    if (FindContext(hProv) == nullptr) {
        return Fail(static_cast<DWORD>(NTE_BAD_UID));
    }
    if (k == nullptr) {
        return Fail(static_cast<DWORD>(NTE_BAD_KEY));
    }
    g_keys.erase(k);
    delete k;
    return TRUE;
}

// ---- Entries without a job in the stand-in ----

BOOL WINAPI CPGenKey(HCRYPTPROV, ALG_ID, DWORD, HCRYPTKEY*) {
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}
BOOL WINAPI CPDeriveKey(HCRYPTPROV, ALG_ID, HCRYPTHASH, DWORD, HCRYPTKEY*) {
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}
BOOL WINAPI CPSetKeyParam(HCRYPTPROV, HCRYPTKEY, DWORD, const BYTE*, DWORD) {
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}
BOOL WINAPI CPSetProvParam(HCRYPTPROV, DWORD, const BYTE*, DWORD) {
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}
BOOL WINAPI CPSetHashParam(HCRYPTPROV, HCRYPTHASH, DWORD, const BYTE*, DWORD) {
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}
BOOL WINAPI CPGetHashParam(HCRYPTPROV, HCRYPTHASH, DWORD, BYTE*, DWORD*, DWORD) {
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}
BOOL WINAPI CPExportKey(HCRYPTPROV, HCRYPTKEY, HCRYPTKEY, DWORD, DWORD, BYTE*, DWORD*) {
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}
BOOL WINAPI CPImportKey(HCRYPTPROV, const BYTE*, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY*) {
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}
BOOL WINAPI CPEncrypt(HCRYPTPROV, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*, DWORD) {
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}
BOOL WINAPI CPDecrypt(HCRYPTPROV, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*) {
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}
BOOL WINAPI CPCreateHash(HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH*) {
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}
BOOL WINAPI CPHashData(HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, DWORD) {
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}
BOOL WINAPI CPHashSessionKey(HCRYPTPROV, HCRYPTHASH, HCRYPTKEY, DWORD) {
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}
BOOL WINAPI CPSignHash(HCRYPTPROV, HCRYPTHASH, DWORD, LPCWSTR, DWORD, BYTE*, DWORD*) {
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}
BOOL WINAPI CPDestroyHash(HCRYPTPROV, HCRYPTHASH) {
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}
BOOL WINAPI CPVerifySignature(HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, HCRYPTKEY, LPCWSTR, DWORD) {
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}
BOOL WINAPI CPGenRandom(HCRYPTPROV, DWORD, BYTE*) {
    return Fail(ERROR_CALL_NOT_IMPLEMENTED);
}

}  // extern "C"
