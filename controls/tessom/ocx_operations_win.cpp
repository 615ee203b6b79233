// The certificate control's operations. V1.0 and V2.0 keys are reached
// through their CryptoAPI providers, II keys through the key access layer.
// Results (the control's codes):
//   1 OcxQEVGetVersion          0, 1 (no key), 6 (null), or the registry's status
//   2 OcxDelCertificate         the code also stored: 0, 1, 2, 3, 4, 5, 6; 7 null result
//   3 OcxDelCertificateEx       0 with the code stored; 6 empty name; 7 null result
//   4 OcxGetCertCN              0, 6 (null)
//   5 OcxGetCertCNByKeyVersion  0, 4 (no name), 6 (null), 7 (key version)
//   6 OcxGetKeyVersion          0, 7 (null)
//   7 OcxSetPinDialogStyle      the registrar's answer (1 without one), also stored; 7 bad argument
//   8 OcxGet2GKeyNum            0, 7, or the key access layer's code
//   9 OcxIsKeySupportSmAlg      0 supported, 1 no answer, 11 not supported (also stored); 7 null
//  10 OcxGetSN                  0, 3 (no source answered)
#include "controls/tessom/ocx_operations.h"

#include <windows.h>

#include <errno.h>
#include <process.h>
#include <string.h>
#include <wincrypt.h>

#include "controls/keyaccess/key_access.h"
#include "controls/keyaccess/name_list.h"
#include "controls/tessom/velmo_log.h"

namespace {

const char kV1Provider[] = "Dalvern CSP for RVLT v1.0";
const char kV2Provider[] = "Dalvern CSP for RVLT v2.0";

enum : DWORD {
    kContainerPasses = 10,       // containers looked at per provider
    kContainerNameBytes = 100,   // each container's name
    kSubjectNameChars = 1024,    // each certificate's name
    kRegistrarMarker = 0x4B9DEF83u,
    kRegistrarSet = 0x10000000u,  // | key version: the set form
    kRegistrarWaitMs = 1000,
};

UINT g_pinStatusMessage = 0;

// ---- The older providers' containers ----

// One provider's containers, walked by name under a verify context.
class ProviderContainers {
public:
    explicit ProviderContainers(const char* provider) : m_provider(provider) {
        if (!CryptAcquireContextA(&m_context, nullptr, provider, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
            m_context = 0;
        }
    }
    ~ProviderContainers() {
        if (m_context != 0) {
            CryptReleaseContext(m_context, 0);
        }
    }
    ProviderContainers(const ProviderContainers&) = delete;
    ProviderContainers& operator=(const ProviderContainers&) = delete;

    bool Opened() const { return m_context != 0; }
    const char* Provider() const { return m_provider; }

    // The next pass: 0 with the container's name (terminated, never empty),
    // else the provider's error (ERROR_NO_MORE_ITEMS at the end). An empty
    // name, which only a misbehaving provider gives, counts as a failed
    // pass: it must not reach an acquire, where it would stand for the
    // provider's default container.
    DWORD Next(char (&name)[kContainerNameBytes]) {
        memset(name, 0, sizeof(name));
        DWORD length = sizeof(name);
        const DWORD flags = m_passes == 0 ? CRYPT_FIRST : CRYPT_NEXT;
        ++m_passes;
        if (!CryptGetProvParam(m_context, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &length, flags)) {
            const DWORD error = GetLastError();
            name[0] = 0;
            return error != 0 ? error : static_cast<DWORD>(NTE_FAIL);
        }
        name[sizeof(name) - 1] = 0;
        if (name[0] == 0) {
            return static_cast<DWORD>(NTE_BAD_KEYSET);
        }
        return 0;
    }

    DWORD Passes() const { return m_passes; }

private:
    const char* m_provider;
    HCRYPTPROV m_context = 0;
    DWORD m_passes = 0;
};

// The subject name of a container's certificate into name; its length in
// characters, 0 when there is none.
size_t ContainerSubject(const char* provider, const char* container, wchar_t (&name)[kSubjectNameChars]) {
    name[0] = 0;
    DWORD count = kSubjectNameChars;
    if (!GetContainerCertificateName(provider, container, name, &count)) {
        name[0] = 0;
        return 0;
    }
    name[kSubjectNameChars - 1] = 0;
    return wcsnlen(name, kSubjectNameChars);
}

// What the delete passes on one provider saw.
struct DeletePasses {
    bool opened = false;
    bool sawContainer = false;
    bool matched = false;
};

// Deletes every container of the provider whose certificate's subject is
// name (exactly): *result = 1 when an enumeration fails, 2 when a delete
// fails (which ends the deletes); *result is not written otherwise. The
// matching containers are collected in one walk that changes nothing and
// deleted after it: a provider may count its CRYPT_NEXT steps in the list
// as it is now, where a delete in the middle of the walk would make it
// skip the container after the deleted one.
DeletePasses DeleteOnProvider(const char* provider, const wchar_t* name, int* result) {
    DeletePasses seen;
    ProviderContainers containers(provider);
    if (!containers.Opened()) {
        WriteLog(kLogDetails, "%s: not opened (0x%lX)", provider, static_cast<unsigned long>(GetLastError()));
        return seen;
    }
    seen.opened = true;
    char container[kContainerNameBytes];
    wchar_t subject[kSubjectNameChars];
    char matches[kContainerPasses][kContainerNameBytes];
    DWORD matched = 0;
    while (containers.Passes() < kContainerPasses) {
        const DWORD rc = containers.Next(container);
        if (rc == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (rc != 0) {
            WriteLog(kLogDetails, "%s: enumeration failed (0x%lX)", provider, static_cast<unsigned long>(rc));
            *result = 1;
            break;
        }
        seen.sawContainer = true;
        if (ContainerSubject(provider, container, subject) == 0 || lstrcmpW(subject, name) != 0) {
            continue;
        }
        seen.matched = true;
        memcpy(matches[matched++], container, sizeof(container));
    }
    for (DWORD i = 0; i < matched; ++i) {
        HCRYPTPROV gone = 0;
        if (!CryptAcquireContextA(&gone, matches[i], provider, PROV_RSA_FULL, CRYPT_DELETEKEYSET)) {
            WriteLog(kLogDetails, "%s: delete of %s refused (0x%lX)", provider, matches[i],
                     static_cast<unsigned long>(GetLastError()));
            *result = 2;
            break;
        }
        WriteLog(kLogDetails, "%s: deleted %s", provider, matches[i]);
    }
    return seen;
}

// The code of a delete request from what the passes saw; code is the
// passes' own.
int DeleteCode(bool opened, bool sawContainer, bool matched, int code) {
    if (!opened) {
        return 3;
    }
    if (!sawContainer) {
        return 4;
    }
    if (!matched) {
        return 5;
    }
    return code;
}

// ---- Name requests ----

// One older provider's names for one request; filled by ThreadGetCertCN,
// read by the caller only after the worker has ended.
struct CertNameThreadRecord {
    NameList list{kProviderNameListChars};
    int count = 0;
    volatile LONG done = 0;
    char provider[96] = {};
};

void SetRecordProvider(CertNameThreadRecord* record, const char* provider) {
    lstrcpynA(record->provider, provider, sizeof(record->provider));
}

unsigned __stdcall ThreadGetCertCN(void* param) {
    CertNameThreadRecord* record = static_cast<CertNameThreadRecord*>(param);
    if (record == nullptr) {
        return 87;
    }
    record->list.Clear();
    record->count = 0;
    InterlockedExchange(&record->done, 0);
    {
        ProviderContainers containers(record->provider);
        char container[kContainerNameBytes];
        wchar_t subject[kSubjectNameChars];
        while (containers.Opened() && containers.Passes() < kContainerPasses) {
            const DWORD rc = containers.Next(container);
            if (rc == ERROR_NO_MORE_ITEMS) {
                break;
            }
            // A failed pass gives no name; the next pass may still give one.
            if (rc != 0) {
                WriteLog(kLogDetails, "%s: enumeration pass failed (0x%lX)", record->provider,
                         static_cast<unsigned long>(rc));
                continue;
            }
            const size_t length = ContainerSubject(record->provider, container, subject);
            if (length == 0) {
                continue;
            }
            ++record->count;
            const bool wasCut = record->list.Cut();
            if (!record->list.Append(subject, length) && !wasCut) {
                WriteLog(kLogCalls, "%s: name list full at %u names, the rest left out", record->provider,
                         static_cast<unsigned>(record->list.Count()));
            }
        }
    }
    InterlockedExchange(&record->done, 1);
    return 0;
}

// A worker started at the highest priority; null when it could not start.
HANDLE StartWorker(unsigned(__stdcall* body)(void*), void* param) {
    HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, body, param, CREATE_SUSPENDED, nullptr));
    if (thread == nullptr) {
        WriteLog(kLogCalls, "worker not started (errno %d)", errno);
        return nullptr;
    }
    SetThreadPriority(thread, THREAD_PRIORITY_HIGHEST);
    ResumeThread(thread);
    return thread;
}

// Waits for a name worker and appends its names to joined; a worker that
// never started gives none.
void JoinNameWorker(HANDLE thread, const CertNameThreadRecord& record, NameList* joined, int* total) {
    if (thread == nullptr) {
        return;
    }
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    if (record.count > 0) {
        const bool wasCut = joined->Cut();
        if (!joined->AppendAll(record.list) && !wasCut) {
            WriteLog(kLogCalls, "%s: names left out of the joined list", record.provider);
        }
        *total += record.count;
    }
}

// ---- Presence ----

unsigned __stdcall ThreadIsKeyIn(void* param) {
    const char* provider = static_cast<const char*>(param);
    HCRYPTPROV context = 0;
    if (provider == nullptr ||
        !CryptAcquireContextA(&context, nullptr, provider, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        return 0;
    }
    CryptReleaseContext(context, 0);
    return 1;
}

// The presence worker's answer: its exit code, 0 when it never started or
// the code cannot be read.
bool JoinPresenceWorker(HANDLE thread) {
    if (thread == nullptr) {
        return false;
    }
    WaitForSingleObject(thread, INFINITE);
    DWORD code = 0;
    const bool present = GetExitCodeThread(thread, &code) && code != 0 && code != STILL_ACTIVE;
    CloseHandle(thread);
    return present;
}

// ---- The registrar ----

struct PinStyleRequest {
    WPARAM setForm;
    LPARAM noCancel;
    int answer;
};

BOOL CALLBACK EnumPinStatusWindowProc(HWND hwnd, LPARAM param) {
    PinStyleRequest* request = reinterpret_cast<PinStyleRequest*>(param);
    if (static_cast<ULONG_PTR>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)) != kRegistrarMarker) {
        return TRUE;
    }
    // Bounded: a hung or foreign marked window must not hold up the page
    // that asked; no answer counts as no registrar.
    DWORD_PTR answer = 1;
    if (SendMessageTimeoutW(hwnd, g_pinStatusMessage, request->setForm, request->noCancel,
                            SMTO_ABORTIFHUNG | SMTO_BLOCK, kRegistrarWaitMs, &answer) != 0) {
        request->answer = static_cast<int>(answer);
    } else {
        WriteLog(kLogDetails, "registrar did not answer (0x%lX)", static_cast<unsigned long>(GetLastError()));
        request->answer = 1;
    }
    return FALSE;
}

bool ValidKeyVersion(int keyVersion) {
    return keyVersion == kOcxKeyV1 || keyVersion == kOcxKeyV2 || keyVersion == kOcxKeyII;
}

bool EmptyName(const wchar_t* name) { return name == nullptr || name[0] == 0; }

}  // namespace

void RegisterPinStatusMessage() { g_pinStatusMessage = RegisterWindowMessageA("WM_MESSAGE_GETPIN_STATUS"); }

extern "C" {

int WINAPI OcxQEVGetVersion(int* version) {
    LogStart("OcxQEVGetVersion", kLogCalls);
    if (version == nullptr) {
        LogEnd("OcxQEVGetVersion", false, kLogCalls);
        return 6;
    }
    *version = 0;
#ifdef _WIN64
    const char* path = "Software\\Wow6432Node\\QEVebank";
#else
    const char* path = "Software\\QEVebank";
#endif
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        LogEnd("OcxQEVGetVersion", false, kLogCalls);
        return 1;
    }
    DWORD value = 0;
    DWORD type = 0;
    DWORD size = sizeof(value);
    LONG rc = RegQueryValueExA(key, "QEVVersion", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    if (rc == ERROR_SUCCESS && (type != REG_DWORD || size != sizeof(value))) {
        rc = ERROR_INVALID_DATA;
    }
    if (rc == ERROR_SUCCESS) {
        *version = static_cast<int>(value);
    }
    RegCloseKey(key);
    WriteLog(kLogDetails, "QEVVersion status %ld value %d", static_cast<long>(rc), *version);
    LogEnd("OcxQEVGetVersion", rc == ERROR_SUCCESS, kLogCalls);
    return static_cast<int>(rc);
}

int WINAPI OcxDelCertificate(const wchar_t* name, int* result) {
    LogStart("OcxDelCertificate", kLogCalls);
    if (result == nullptr) {
        LogEnd("OcxDelCertificate", false, kLogCalls);
        return 7;
    }
    *result = 0;
    if (EmptyName(name)) {
        *result = 6;
        LogEnd("OcxDelCertificate", false, kLogCalls);
        return 6;
    }
    WriteLog(kLogDetails, "name %s", LogWide(name).c_str());
    const DeletePasses v1 = DeleteOnProvider(kV1Provider, name, result);
    const DeletePasses v2 = DeleteOnProvider(kV2Provider, name, result);
    *result = DeleteCode(v1.opened || v2.opened, v1.sawContainer || v2.sawContainer, v1.matched || v2.matched,
                         *result);
    WriteLog(kLogDetails, "result %d", *result);
    LogEnd("OcxDelCertificate", *result == 0, kLogCalls);
    return *result;
}

int WINAPI OcxDelCertificateEx(const wchar_t* name, int keyVersion, int* result) {
    LogStart("OcxDelCertificateEx", kLogCalls);
    if (result == nullptr) {
        LogEnd("OcxDelCertificateEx", false, kLogCalls);
        return 7;
    }
    *result = 0;
    if (EmptyName(name)) {
        *result = 6;
        LogEnd("OcxDelCertificateEx", false, kLogCalls);
        return 6;
    }
    WriteLog(kLogDetails, "name %s key version %d", LogWide(name).c_str(), keyVersion);
    if (keyVersion == kOcxKeyV1 || keyVersion == kOcxKeyV2) {
        const DeletePasses seen = DeleteOnProvider(keyVersion == kOcxKeyV1 ? kV1Provider : kV2Provider, name, result);
        *result = DeleteCode(seen.opened, seen.sawContainer, seen.matched, *result);
    } else if (keyVersion == kOcxKeyII) {
        *result = DeleteSecondGenCertificateByName(name);
    } else {
        *result = 7;
    }
    WriteLog(kLogDetails, "result %d", *result);
    LogEnd("OcxDelCertificateEx", *result == 0, kLogCalls);
    return 0;
}

int WINAPI OcxGetCertCN(wchar_t* names) {
    LogStart("OcxGetCertCN", kLogCalls);
    if (names == nullptr) {
        LogEnd("OcxGetCertCN", false, kLogCalls);
        return 6;
    }
    CertNameThreadRecord v1;
    CertNameThreadRecord v2;
    SetRecordProvider(&v1, kV1Provider);
    SetRecordProvider(&v2, kV2Provider);
    HANDLE v1Thread = StartWorker(ThreadGetCertCN, &v1);
    HANDLE v2Thread = StartWorker(ThreadGetCertCN, &v2);

    NameList joined(kJoinedNameListChars);
    int total = 0;
    const int rc = CollectSecondGenCertificateNames(&joined, &total);
    if (joined.Cut()) {
        WriteLog(kLogCalls, "II names left out of the list");
    }
    WriteLog(kLogDetails, "II names %d (result %d)", total, rc);

    JoinNameWorker(v2Thread, v2, &joined, &total);
    JoinNameWorker(v1Thread, v1, &joined, &total);
    if (total > 0) {
        joined.CopyTo(names, kOcxNameBufferChars);
    }
    WriteLog(kLogDetails, "names %d: %s", total, LogWide(joined.Text()).c_str());
    LogEnd("OcxGetCertCN", true, kLogCalls);
    return 0;
}

int WINAPI OcxGetCertCNByKeyVersion(int keyVersion, wchar_t* names) {
    LogStart("OcxGetCertCNByKeyVersion", kLogCalls);
    if (names == nullptr) {
        LogEnd("OcxGetCertCNByKeyVersion", false, kLogCalls);
        return 6;
    }
    int code = 4;
    if (keyVersion == kOcxKeyV1 || keyVersion == kOcxKeyV2) {
        CertNameThreadRecord record;
        SetRecordProvider(&record, keyVersion == kOcxKeyV1 ? kV1Provider : kV2Provider);
        ThreadGetCertCN(&record);
        if (record.list.Count() > 0 && record.list.CopyTo(names, kOcxNameBufferChars)) {
            code = 0;
        }
    } else if (keyVersion == kOcxKeyII) {
        NameList list(kJoinedNameListChars);
        int count = 0;
        CollectSecondGenCertificateNames(&list, &count);
        if (list.Cut()) {
            WriteLog(kLogCalls, "II names left out of the list");
        }
        if (list.Count() > 0 && list.CopyTo(names, kOcxNameBufferChars)) {
            code = 0;
        }
    } else {
        code = 7;
    }
    WriteLog(kLogDetails, "key version %d result %d", keyVersion, code);
    LogEnd("OcxGetCertCNByKeyVersion", code == 0, kLogCalls);
    return code;
}

int WINAPI OcxGetKeyVersion(int* mask) {
    LogStart("OcxGetKeyVersion", kLogCalls);
    if (mask == nullptr) {
        LogEnd("OcxGetKeyVersion", false, kLogCalls);
        return 7;
    }
    *mask = 0;
    HANDLE v1 = StartWorker(ThreadIsKeyIn, const_cast<char*>(kV1Provider));
    HANDLE v2 = StartWorker(ThreadIsKeyIn, const_cast<char*>(kV2Provider));
    int found = 0;
    if (IsSecondGenKeyPresent()) {
        found |= kOcxKeyII;
    }
    if (JoinPresenceWorker(v1)) {
        found |= kOcxKeyV1;
    }
    if (JoinPresenceWorker(v2)) {
        found |= kOcxKeyV2;
    }
    *mask = found;
    WriteLog(kLogDetails, "key mask %d", found);
    LogEnd("OcxGetKeyVersion", true, kLogCalls);
    return 0;
}

int WINAPI OcxSetPinDialogStyle(int keyVersion, int noCancel, int* result) {
    LogStart("OcxSetPinDialogStyle", kLogCalls);
    if (result == nullptr || !ValidKeyVersion(keyVersion)) {
        LogEnd("OcxSetPinDialogStyle", false, kLogCalls);
        return 7;
    }
    PinStyleRequest request = {kRegistrarSet | static_cast<WPARAM>(keyVersion), noCancel != 0 ? 1 : 0, 1};
    EnumWindows(EnumPinStatusWindowProc, reinterpret_cast<LPARAM>(&request));
    *result = request.answer;
    WriteLog(kLogDetails, "key version %d no-cancel %d answer %d", keyVersion, noCancel != 0 ? 1 : 0,
             request.answer);
    LogEnd("OcxSetPinDialogStyle", request.answer == 0, kLogCalls);
    return request.answer;
}

int WINAPI OcxGet2GKeyNum(int* count) {
    LogStart("OcxGet2GKeyNum", kLogCalls);
    const int rc = CountSecondGenKeys(count);
    WriteLog(kLogDetails, "result %d count %d", rc, rc == 0 && count != nullptr ? *count : -1);
    LogEnd("OcxGet2GKeyNum", rc == 0, kLogCalls);
    return rc;
}

int WINAPI OcxIsKeySupportSmAlg(int* result) {
    LogStart("OcxIsKeySupportSmAlg", kLogCalls);
    if (result == nullptr) {
        LogEnd("OcxIsKeySupportSmAlg", false, kLogCalls);
        return 7;
    }
    int supported = 0;
    const int probe = ProbeSmAlgorithmSupport(&supported);
    int code = 1;
    if (probe == 0) {
        code = supported != 0 ? 0 : 11;
    }
    *result = code;
    WriteLog(kLogDetails, "probe %d supported %d result %d", probe, supported, code);
    LogEnd("OcxIsKeySupportSmAlg", code == 0, kLogCalls);
    return code;
}

int WINAPI OcxGetSN(int sources, char* serial, int length) {
    LogStart("OcxGetSN", kLogCalls);
    struct Source {
        int bit;
        int (*read)(char*, int);
        const char* name;
    };
    static const Source kSources[] = {
        {kOcxSerialII, GetSerialFromSlotTable, "II"},
        {kOcxSerialV2, GetSerialFromImportedSlotTable, "V2.0"},
        {kOcxSerialTokenApi, GetSerialFromTokenApi, "token API"},
    };
    int code = 3;
    for (const Source& source : kSources) {
        if ((sources & source.bit) == 0) {
            continue;
        }
        const int rc = source.read(serial, length);
        WriteLog(kLogDetails, "serial from %s: %d", source.name, rc);
        if (rc == 0) {
            code = 0;
            break;
        }
    }
    LogEnd("OcxGetSN", code == 0, kLogCalls);
    return code;
}

}  // extern "C"
