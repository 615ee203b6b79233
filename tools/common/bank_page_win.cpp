#include "tools/common/bank_page.h"

#include <windows.h>

#include <stdint.h>

#include "tools/common/registry_value.h"

std::string ReadBankWebHostSetting() {
    RegistryQuery query = {HKEY_LOCAL_MACHINE, BANK_PAGE_REGISTRY_KEY, BANK_PAGE_HOST_VALUE, 0};
    uint8_t value[MAX_PATH] = {};
    uint32_t length = sizeof(value);
    if (ReadRegistryValue(&query, value, &length) != 0) {
        return std::string();
    }
    // The reader ends what it copies with a zero inside the buffer.
    return std::string(reinterpret_cast<const char*>(value));
}

std::string BankPageUrlFromSettings(const char* path) {
    return BankPageUrl(ReadBankWebHostSetting().c_str(), path);
}
