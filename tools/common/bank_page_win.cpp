/*
 * Reads the host and domain settings through ReadRegistryValue into a zero-filled MAX_PATH buffer,
 * and builds bank page addresses from the stored host.
 */
#include "tools/common/bank_page.h"

#include <windows.h>

#include <stdint.h>

#include "tools/common/registry_value.h"

namespace {

std::string ReadBankPageSetting(const char* value_name) {
    RegistryQuery query = {HKEY_LOCAL_MACHINE, BANK_PAGE_REGISTRY_KEY, value_name, 0};
    uint8_t value[MAX_PATH] = {};
    uint32_t length = sizeof(value);
    // Any nonzero result gives an empty string, which is not a plain host, so BankPageUrl falls
    // back to the default.
    if (ReadRegistryValue(&query, value, &length) != 0) {
        return std::string();
    }
    // The reader ends what it copies with a zero inside the buffer.
    return std::string(reinterpret_cast<const char*>(value));
}

}  // namespace

std::string ReadBankWebHostSetting() { return ReadBankPageSetting(BANK_PAGE_HOST_VALUE); }

std::string BankPageUrlFromSettings(const char* path) {
    return BankPageUrl(ReadBankWebHostSetting().c_str(), path);
}

std::string ReadBankWebDomainSetting() { return ReadBankPageSetting(BANK_PAGE_DOMAIN_VALUE); }
