// The serial sources of the older key generations: the V2.0 library's slot
// table and the token library, both bound at run time by full path (a
// control loaded into a browser must not have them searched for in the
// browser's folder), each once per process and again after a failed bind.
#include "controls/keyaccess/key_access.h"

#include <string.h>

#include "controls/keyaccess/name_list.h"
#include "controls/keyaccess/serial_field.h"
#include "legacy/services/token_api.h"
#include "tools/common/dvcsp_api.h"
#include "tools/common/dvcsp_client.h"
#include "tools/common/module_folder.h"

namespace {

enum : uint32_t { kLibraryMissing = 1114 };
// The V2.0 slot list's room, told to the library.
enum : uint32_t { kIdRoom = 16 };

#ifdef _WIN64
const wchar_t kTokenLibrary[] = L"DVTokenAPI_rvlt_64.dll";
#else
const wchar_t kTokenLibrary[] = L"DVTokenAPI_rvlt.dll";
#endif

// ---- V2.0 library ----

INIT_ONCE g_v2Once = INIT_ONCE_STATIC_INIT;
DvcspFunctionList g_v2Table;

BOOL CALLBACK BindV2Library(PINIT_ONCE, void* parameter, void**) {
    // The table is written only once it is whole, and before the one-time
    // initialisation lets any other caller past.
    uint32_t* result = static_cast<uint32_t*>(parameter);
    *result = LoadDvcspFunctionList(&g_v2Table);
    return *result == 0 ? TRUE : FALSE;
}

// ---- Token library ----

// The signatures the library's header declares (never linked: the
// functions are taken by ordinal).
using TokenEnumFn = decltype(&TokenApiEnumDevices);
using TokenConnectFn = decltype(&TokenApiConnect);
using TokenDisconnectFn = decltype(&TokenApiDisconnect);
using TokenGetParamFn = decltype(&TokenApiGetParam);
using TokenLockFn = decltype(&TokenApiLock);
using TokenUnlockFn = decltype(&TokenApiUnlock);

struct TokenApi {
    TokenEnumFn enumDevices;
    TokenConnectFn connect;
    TokenDisconnectFn disconnect;
    TokenGetParamFn getParam;
    TokenLockFn lock;
    TokenUnlockFn unlock;
};

INIT_ONCE g_tokenOnce = INIT_ONCE_STATIC_INIT;
TokenApi g_token;

template <typename Fn>
bool Ordinal(HMODULE lib, uint32_t ordinal, Fn* out) {
    *out = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(lib, MAKEINTRESOURCEA(ordinal))));
    return *out != nullptr;
}

BOOL CALLBACK BindTokenLibrary(PINIT_ONCE, void*, void**) {
    HMODULE lib = LoadLibraryBesideThisModule(kTokenLibrary);
    if (lib == nullptr) {
        return FALSE;
    }
    TokenApi api;
    if (!Ordinal(lib, kOrdEnumDevices, &api.enumDevices) || !Ordinal(lib, kOrdConnect, &api.connect) ||
        !Ordinal(lib, kOrdDisconnect, &api.disconnect) || !Ordinal(lib, kOrdGetParam, &api.getParam) ||
        !Ordinal(lib, kOrdLock, &api.lock) || !Ordinal(lib, kOrdUnlock, &api.unlock)) {
        FreeLibrary(lib);
        return FALSE;
    }
    g_token = api;
    return TRUE;
}

// The token library's six functions, or null when the library or one of
// its ordinals is missing (tried again at the next call).
const TokenApi* TokenLibrary() {
    return InitOnceExecuteOnce(&g_tokenOnce, BindTokenLibrary, nullptr, nullptr) ? &g_token : nullptr;
}

enum : uint32_t { kTokenNamesBytes = 100, kTokenParamBytes = 32, kTokenParamLength = 20, kTokenSerialOffset = 7 };

}  // namespace

int LoadImportedSlotTable() {
    uint32_t result = 0;
    if (!InitOnceExecuteOnce(&g_v2Once, BindV2Library, &result, nullptr)) {
        return static_cast<int>(result != 0 ? result : kLibraryMissing);
    }
    return 0;
}

int GetSerialFromImportedSlotTable(char* out, int len) {
    if (out == nullptr || len <= 0) {
        return 7;
    }
    const int loaded = LoadImportedSlotTable();
    if (loaded != 0) {
        return loaded;
    }
    const DvcspFunctionList& t = g_v2Table;
    if (t.SlotList == nullptr || t.GetSlotInfo == nullptr || t.Connect == nullptr || t.GetTokenInfo == nullptr) {
        return 1;
    }
    uint32_t ids[kIdRoom] = {};
    uint32_t n = kIdRoom;
    uint32_t rc = t.SlotList(ids, &n);
    if (rc != 0) {
        return static_cast<int>(rc);
    }
    if (n > kIdRoom) {
        return 1;
    }
    for (uint32_t i = 0; i < n; ++i) {
        DvcspSlotInfo info;
        memset(&info, 0, sizeof info);
        rc = t.GetSlotInfo(ids[i], &info);
        if (rc != 0) {
            return static_cast<int>(rc);
        }
        if (info.present == 0) {
            continue;
        }
        rc = t.Connect(ids[i], DVCSP_CONNECT_MODE);
        if (rc != 0) {
            return static_cast<int>(rc);
        }
        DvcspTokenFields token;
        rc = ReadDvcspTokenFields(t, ids[i], &token);
        if (rc != 0) {
            return static_cast<int>(rc);
        }
        return CopySerialText(token.serial.c_str(), out, len);
    }
    return 3;
}

int GetSerialFromTokenApi(char* out, int len) {
    if (out == nullptr || len <= 0) {
        return 7;
    }
    const TokenApi* api = TokenLibrary();
    if (api == nullptr) {
        return static_cast<int>(kLibraryMissing);
    }
    char names[kTokenNamesBytes + 1] = {};
    uint32_t names_length = kTokenNamesBytes;
    uint32_t rc = api->enumDevices(names, &names_length, kTokenClassHid, 0);
    if (rc != 0) {
        return static_cast<int>(rc);
    }
    // The first name of the list is the device asked; the list always ends
    // within the buffer.
    names[kTokenNamesBytes] = 0;
    if (names[0] == 0) {
        return 3;
    }
    TokenApiHandle handle = 0;
    // Told 20 bytes; the rest of the buffer stays zero, so the text from
    // byte 7 ends within it whatever the library wrote.
    uint8_t param[kTokenParamBytes] = {};
    rc = api->connect(&handle, names, kTokenConnectHid, 0);
    if (rc == 0) {
        rc = api->lock(handle, 0xFFFFFFFFu);
        if (rc == 0) {
            uint32_t param_length = kTokenParamLength;
            rc = api->getParam(handle, kTokenParamSerial, param, &param_length);
            api->unlock(handle);
        }
    }
    if (handle != 0) {
        api->disconnect(&handle);
    }
    if (rc != 0) {
        return static_cast<int>(rc);
    }
    return CopySerialField(reinterpret_cast<const char*>(param) + kTokenSerialOffset,
                           sizeof param - kTokenSerialOffset, out, len);
}

