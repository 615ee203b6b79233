// The provider's entry points. Every entry takes the provider lock, finds
// the context from its handle without ever reading through the handle value,
// does its work and hands back a BOOL with the cause in the thread's last
// error, which survives the lock's release.
//
// This stage serves verification contexts without a token (the no-token
// entry 12): acquire, release, the provider parameters that need no token,
// and random numbers from the operating system's generator. The container,
// key and hash forms answer ERROR_CALL_NOT_IMPLEMENTED after the handle
// check.
#include "ii/csp/csp_entry.h"

#include <string.h>

#include <new>
#include <vector>

#include "ii/alg/os_random.h"
#include "ii/oslayer/logger.h"

const CspAlgRow kCspAlgTable[kCspAlgCount] = {
    {CALG_RSA_SIGN, 1024, 1024, 2048, 9, "RSA_SIGN"},
    {CALG_RSA_KEYX, 1024, 1024, 2048, 9, "RSA_KEYX"},
    {CALG_MD5, 128, 128, 128, 4, "MD5"},
    {CALG_SHA1, 160, 160, 160, 6, "SHA-1"},
    {CALG_SSL3_SHAMD5, 288, 288, 288, 12, "SSL3 SHAMD5"},
    {CALG_3DES, 168, 168, 168, 5, "3DES"},
    {CALG_DES, 56, 56, 56, 4, "DES"},
    {CALG_SSF33, 128, 128, 128, 6, "SSF33"},
    {CALG_SSF33_ALIAS, 128, 128, 128, 12, "SSF33 alias"},
    {CALG_SHA_256, 256, 256, 256, 8, "SHA-256"},
    {CALG_SHA_384, 384, 384, 384, 8, "SHA-384"},
    {CALG_SHA_512, 512, 512, 512, 8, "SHA-512"},
    // The short enumeration stores one less than the name with its zero.
    {CALG_SM2_SIGN, 256, 256, 256, 8, "SM2_SIGN"},
    {CALG_SM2_KEYX, 256, 256, 256, 8, "SM2_KEYX"},
};

namespace {

// Slot index of contexts that no token holds.
constexpr uint32_t kNoTokenEntry = 12;
constexpr DWORD kProvVersion = 514;  // 2.2
constexpr DWORD kImpType = CRYPT_IMPL_REMOVABLE | CRYPT_IMPL_MIXED;  // 11
constexpr DWORD kAcquireFlags =
    CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET | CRYPT_SILENT | CRYPT_VERIFYCONTEXT;

struct ProvObject {
    HCRYPTPROV handle;
    bool silent;
    DWORD prov_type;
    char prov_name[101];
    char container[65];
    uint32_t alg_cursor;
    uint32_t alg_ex_cursor;
};

// The provider lock and what it guards.
SRWLOCK g_lock = SRWLOCK_INIT;
std::vector<ProvObject*> g_no_token_list;
uint32_t g_prov_counter = 0;

// Takes the provider lock; Leave releases it keeping the last error.
class CspEntry {
public:
    explicit CspEntry(const char* name) : name_(name) {
        TRACE_ENTER(name_);
        AcquireSRWLockExclusive(&g_lock);
    }
    ~CspEntry() {
        DWORD err = GetLastError();
        ReleaseSRWLockExclusive(&g_lock);
        SetLastError(err);
    }
    BOOL Fail(DWORD code) {
        TRACE_ERROR("The lasterror", code);
        SetLastError(code);
        TRACE_LEAVE_BOOL(name_, FALSE);
        return FALSE;
    }
    BOOL Ok() {
        SetLastError(0);
        TRACE_LEAVE_BOOL(name_, TRUE);
        return TRUE;
    }

private:
    const char* name_;
};

// The context of a handle, or null. Only handle values found in the list
// count; nothing is read through the value itself.
ProvObject* FindProv(HCRYPTPROV handle) {
    if ((static_cast<uint64_t>(handle) >> 32) != 0) {
        return nullptr;  // a 64-bit value never names a context
    }
    if ((static_cast<uint32_t>(handle) >> 24) != kNoTokenEntry) {
        return nullptr;  // no token slot is served yet
    }
    for (ProvObject* p : g_no_token_list) {
        if (p->handle == handle) {
            return p;
        }
    }
    return nullptr;
}

// The next free handle of the no-token entry: (entry << 24) + counter,
// never 0 in the counter and never a handle still in use.
HCRYPTPROV NextProvHandle() {
    for (;;) {
        g_prov_counter = (g_prov_counter + 1) & 0xFFFFFFu;
        if (g_prov_counter == 0) {
            continue;
        }
        HCRYPTPROV h = (static_cast<HCRYPTPROV>(kNoTokenEntry) << 24) + g_prov_counter;
        if (FindProv(h) == nullptr) {
            return h;
        }
    }
}

void CopyText(char* out, size_t size, const char* text) {
    size_t n = strnlen(text, size - 1);
    memcpy(out, text, n);
    out[n] = 0;
}

// Copy-out of a value: a null buffer asks for the length; a short buffer
// gives ERROR_MORE_DATA with the length needed. 0 or the error code.
DWORD CopyOut(BYTE* out, DWORD* out_len, const void* value, DWORD len) {
    if (out == nullptr) {
        *out_len = len;
        return 0;
    }
    if (*out_len < len) {
        *out_len = len;
        return ERROR_MORE_DATA;
    }
    memcpy(out, value, len);
    *out_len = len;
    return 0;
}

void EnumRecord(const CspAlgRow& row, PROV_ENUMALGS* r) {
    memset(r, 0, sizeof *r);
    r->aiAlgid = row.alg;
    r->dwBitLen = row.bits;
    r->dwNameLen = row.name_len;
    CopyText(r->szName, sizeof r->szName, row.name);
}

void EnumRecordEx(const CspAlgRow& row, PROV_ENUMALGS_EX* r) {
    memset(r, 0, sizeof *r);
    DWORD len = static_cast<DWORD>(strlen(row.name)) + 1;
    r->aiAlgid = row.alg;
    r->dwDefaultLen = row.bits;
    r->dwMinLen = row.min_bits;
    r->dwMaxLen = row.max_bits;
    r->dwNameLen = len;
    CopyText(r->szName, sizeof r->szName, row.name);
    r->dwLongNameLen = len;
    CopyText(r->szLongName, sizeof r->szLongName, row.name);
}

// Steps an enumeration: CRYPT_FIRST restarts it; the cursor moves only
// when a record was copied out.
DWORD EnumStep(uint32_t* cursor, DWORD flags, BYTE* out, DWORD* out_len, bool extended) {
    if (flags & CRYPT_FIRST) {
        *cursor = 0;
    }
    if (*cursor >= kCspAlgCount) {
        return ERROR_NO_MORE_ITEMS;
    }
    DWORD err;
    if (extended) {
        PROV_ENUMALGS_EX r;
        EnumRecordEx(kCspAlgTable[*cursor], &r);
        err = CopyOut(out, out_len, &r, sizeof r);
    } else {
        PROV_ENUMALGS r;
        EnumRecord(kCspAlgTable[*cursor], &r);
        err = CopyOut(out, out_len, &r, sizeof r);
    }
    if (err == 0 && out != nullptr) {
        ++*cursor;
    }
    return err;
}

// The entries of the later stages: the handle is checked, the work is not
// offered yet.
BOOL NotYet(const char* name, HCRYPTPROV hProv) {
    CspEntry e(name);
    TRACE_VALUE("hProv", static_cast<uint32_t>(hProv));
    if (FindProv(hProv) == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_UID));
    }
    return e.Fail(ERROR_CALL_NOT_IMPLEMENTED);
}

}  // namespace

extern "C" {

BOOL WINAPI CPAcquireContext(HCRYPTPROV* phProv, LPCSTR szContainer, DWORD dwFlags, CspVTableProvStruc* pVTable) {
    CspEntry e("X_CPAcquireContext");
    TRACE_VALUE("dwFlags", dwFlags);
    if (pVTable != nullptr) {
        if (pVTable->Version < 3 || pVTable->pszProvName == nullptr ||
            strcmp(pVTable->pszProvName, VANTREL_PROV_NAME) != 0) {
            return e.Fail(ERROR_INVALID_PARAMETER);
        }
    }
    if (phProv == nullptr) {
        return e.Fail(ERROR_INVALID_PARAMETER);
    }
    if ((dwFlags & ~kAcquireFlags) != 0) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    }
    if (szContainer != nullptr && strnlen(szContainer, 64) > 63) {
        return e.Fail(ERROR_INVALID_PARAMETER);
    }
    *phProv = 0;
    DWORD form = dwFlags & ~(CRYPT_MACHINE_KEYSET | CRYPT_SILENT);
    if (form != 0 && form != CRYPT_NEWKEYSET && form != CRYPT_DELETEKEYSET && form != CRYPT_VERIFYCONTEXT) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    }
    if (form != CRYPT_VERIFYCONTEXT || (szContainer != nullptr && szContainer[0] != 0)) {
        // Containers live on tokens, which this stage does not reach.
        return e.Fail(ERROR_CALL_NOT_IMPLEMENTED);
    }
    ProvObject* p = new (std::nothrow) ProvObject{};
    if (p == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_NO_MEMORY));
    }
    p->silent = (dwFlags & CRYPT_SILENT) != 0;
    p->prov_type = pVTable != nullptr ? pVTable->dwProvType : PROV_RSA_FULL;
    CopyText(p->prov_name, sizeof p->prov_name, pVTable != nullptr ? pVTable->pszProvName : VANTREL_PROV_NAME);
    p->handle = NextProvHandle();
    g_no_token_list.push_back(p);
    *phProv = p->handle;
    TRACE_VALUE("hProv", static_cast<uint32_t>(p->handle));
    return e.Ok();
}

BOOL WINAPI CPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
    CspEntry e("X_CPReleaseContext");
    TRACE_VALUE("hProv", static_cast<uint32_t>(hProv));
    if (dwFlags != 0) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    }
    if (hProv == 0) {
        return e.Fail(ERROR_INVALID_PARAMETER);
    }
    ProvObject* p = FindProv(hProv);
    if (p == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_UID));
    }
    for (size_t i = 0; i < g_no_token_list.size(); ++i) {
        if (g_no_token_list[i] == p) {
            g_no_token_list.erase(g_no_token_list.begin() + static_cast<ptrdiff_t>(i));
            break;
        }
    }
    delete p;
    return e.Ok();
}

BOOL WINAPI CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
    CspEntry e("X_CPGetProvParam");
    TRACE_VALUE("hProv", static_cast<uint32_t>(hProv));
    TRACE_VALUE("dwParam", dwParam);
    TRACE_VALUE("dwFlags", dwFlags);
    ProvObject* p = FindProv(hProv);
    if (p == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_UID));
    }
    if (pdwDataLen == nullptr || *pdwDataLen == 0xFFFFFFFFu) {
        return e.Fail(ERROR_INVALID_PARAMETER);
    }
    if (dwFlags > 2 && dwFlags != 4) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    }
    bool enumeration = dwParam == PP_ENUMALGS || dwParam == PP_ENUMALGS_EX || dwParam == PP_ENUMCONTAINERS;
    if ((dwFlags & (CRYPT_FIRST | CRYPT_NEXT)) != 0 && !enumeration) {
        return e.Fail(ERROR_INVALID_PARAMETER);
    }
    DWORD value = 0;
    bool is_dword = true;
    DWORD err = 0;
    switch (dwParam) {
        case PP_ENUMALGS:
            err = EnumStep(&p->alg_cursor, dwFlags, pbData, pdwDataLen, false);
            is_dword = false;
            break;
        case PP_ENUMALGS_EX:
            err = EnumStep(&p->alg_ex_cursor, dwFlags, pbData, pdwDataLen, true);
            is_dword = false;
            break;
        case PP_NAME:
            err = CopyOut(pbData, pdwDataLen, p->prov_name, static_cast<DWORD>(strlen(p->prov_name)) + 1);
            is_dword = false;
            break;
        case PP_CONTAINER:
        case PP_UNIQUE_CONTAINER:
            err = CopyOut(pbData, pdwDataLen, p->container, static_cast<DWORD>(strlen(p->container)) + 1);
            is_dword = false;
            break;
        case PP_ENUMCONTAINERS:
        case PP_USER_CERTSTORE:
            // Both read the tokens, which this stage does not reach.
            return e.Fail(ERROR_CALL_NOT_IMPLEMENTED);
        case PP_IMPTYPE:
            value = kImpType;
            break;
        case PP_VERSION:
            value = kProvVersion;
            break;
        case PP_PROVTYPE:
            value = PROV_RSA_FULL;
            break;
        case PP_KEYSTORAGE:
            value = 1;
            break;
        case PP_KEYSET_TYPE:
            value = 0;
            break;
        case PP_SIG_KEYSIZE_INC:
        case PP_KEYX_KEYSIZE_INC:
            value = 1024;
            break;
        case PP_KEYSPEC:
            value = AT_KEYEXCHANGE | AT_SIGNATURE;
            break;
        default:  // PP_KEYSET_SEC_DESCR among them
            return e.Fail(static_cast<DWORD>(NTE_BAD_TYPE));
    }
    if (is_dword) {
        err = CopyOut(pbData, pdwDataLen, &value, sizeof value);
    }
    if (err != 0) {
        return e.Fail(err);
    }
    return e.Ok();
}

BOOL WINAPI CPGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer) {
    CspEntry e("X_CPGenRandom");
    TRACE_VALUE("hProv", static_cast<uint32_t>(hProv));
    TRACE_VALUE("dwLen", dwLen);
    if (FindProv(hProv) == nullptr) {
        return e.Fail(static_cast<DWORD>(NTE_BAD_UID));
    }
    // A context without a token draws on the operating system's generator.
    if (dwLen > 0 && (pbBuffer == nullptr || OsRandomBytes(pbBuffer, dwLen) != kHvOk)) {
        return e.Fail(static_cast<DWORD>(NTE_FAIL));
    }
    return e.Ok();
}

BOOL WINAPI CPSetProvParam(HCRYPTPROV hProv, DWORD, const BYTE*, DWORD) {
    return NotYet("X_CPSetProvParam", hProv);
}
BOOL WINAPI CPGenKey(HCRYPTPROV hProv, ALG_ID, DWORD, HCRYPTKEY*) { return NotYet("X_CPGenKey", hProv); }
BOOL WINAPI CPDeriveKey(HCRYPTPROV hProv, ALG_ID, HCRYPTHASH, DWORD, HCRYPTKEY*) {
    return NotYet("X_CPDeriveKey", hProv);
}
BOOL WINAPI CPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY) { return NotYet("X_CPDestroyKey", hProv); }
BOOL WINAPI CPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY, DWORD, const BYTE*, DWORD) {
    return NotYet("X_CPSetKeyParam", hProv);
}
BOOL WINAPI CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY, DWORD, BYTE*, DWORD*, DWORD) {
    return NotYet("X_CPGetKeyParam", hProv);
}
BOOL WINAPI CPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH, DWORD, const BYTE*, DWORD) {
    return NotYet("X_CPSetHashParam", hProv);
}
BOOL WINAPI CPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH, DWORD, BYTE*, DWORD*, DWORD) {
    return NotYet("X_CPGetHashParam", hProv);
}
BOOL WINAPI CPExportKey(HCRYPTPROV hProv, HCRYPTKEY, HCRYPTKEY, DWORD, DWORD, BYTE*, DWORD*) {
    return NotYet("X_CPExportKey", hProv);
}
BOOL WINAPI CPImportKey(HCRYPTPROV hProv, const BYTE*, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY*) {
    return NotYet("X_CPImportKey", hProv);
}
BOOL WINAPI CPEncrypt(HCRYPTPROV hProv, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*, DWORD) {
    return NotYet("X_CPEncrypt", hProv);
}
BOOL WINAPI CPDecrypt(HCRYPTPROV hProv, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*) {
    return NotYet("X_CPDecrypt", hProv);
}
BOOL WINAPI CPCreateHash(HCRYPTPROV hProv, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH*) {
    return NotYet("X_CPCreateHash", hProv);
}
BOOL WINAPI CPHashData(HCRYPTPROV hProv, HCRYPTHASH, const BYTE*, DWORD, DWORD) {
    return NotYet("X_CPHashData", hProv);
}
BOOL WINAPI CPHashSessionKey(HCRYPTPROV hProv, HCRYPTHASH, HCRYPTKEY, DWORD) {
    return NotYet("X_CPHashSessionKey", hProv);
}
BOOL WINAPI CPSignHash(HCRYPTPROV hProv, HCRYPTHASH, DWORD, LPCWSTR, DWORD, BYTE*, DWORD*) {
    return NotYet("X_CPSignHash", hProv);
}
BOOL WINAPI CPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH) { return NotYet("X_CPDestroyHash", hProv); }
BOOL WINAPI CPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH, const BYTE*, DWORD, HCRYPTKEY, LPCWSTR, DWORD) {
    return NotYet("X_CPVerifySignature", hProv);
}
BOOL WINAPI CPGetUserKey(HCRYPTPROV hProv, DWORD, HCRYPTKEY*) { return NotYet("X_CPGetUserKey", hProv); }

}  // extern "C"
