// The token library's Windows side: the shared token cache, the provider's
// PIN cache and start-up from the configuration file with the token API
// linked by ordinal.
#include <string.h>

#include "legacy/services/csp_services.h"
#include "legacy/pklib/pklib.h"
#include "legacy/pklib/pklib_internal.h"
#include "legacy/pklib/pklib_port.h"
#include "legacy/pklib/token_cache.h"

namespace {

class SharedRef : public TokenCacheRef {
public:
    TokenCacheBinding binding = {};
    uint8_t* Lock() override { return LockTokenCache(&binding) == 0 ? binding.view : nullptr; }
    void Unlock() override { UnlockTokenCache(&binding); }
};

class SharedCachePort : public TokenCachePort {
public:
    TokenCacheRef* Open(const char* serial) override {
        SharedRef* ref = new SharedRef;
        if (OpenTokenSharedCache(&ref->binding, serial) != 0) {
            delete ref;
            return nullptr;
        }
        return ref;
    }
    void Close(TokenCacheRef* ref) override {
        SharedRef* shared = static_cast<SharedRef*>(ref);
        CloseSharedCache(&shared->binding);
        delete shared;
    }
    // The entry's id is the token information's serial number: the first
    // 16 characters, blank-padded as C_GetTokenInfo gives them.
    void RemovePinCacheEntry(const char* serial) override {
        uint8_t id[16];
        memset(id, ' ', sizeof(id));
        memcpy(id, serial, strnlen(serial, sizeof(id)));
        PinCacheRemove(id);
    }
};

}  // namespace

TokenCachePort* DefaultTokenCachePort() {
    static SharedCachePort port;
    return &port;
}

uint32_t PKLib_Initialize() {
    static LinkedTokenApi api;
    char path[260];
    if (!GetConfigFilePath(path)) {
        return kCfgCannotOpen;
    }
    CfgStream* stream = nullptr;
    uint32_t rv = CfgOpen(path, &stream);
    if (rv != 0) {
        return rv;
    }
    PklibSettings settings = {};
    rv = LoadPklibConfig(stream, &settings);
    CfgClose(stream);
    if (rv != 0) {
        return rv;
    }
    rv = PKLib_InitializeWith(&settings, &api, nullptr);
    if (rv == 0 && StartEventMonitorThread() != 0) {
        PKLib_Finalize();
        rv = kPklibFailed;
    }
    return rv;
}
