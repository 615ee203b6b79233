// The enterprise page's address from the settings file, which any user can
// write: the input is the file's address, then (after a NUL) the host
// setting and (after another) the domain setting, each missing when the
// input ends first. The address chosen is either the file's, when it leads
// to the bank over HTTPS and holds nothing that could end the browser's
// quoted argument, or the built-in one; whether a browser window shows a
// bank page is answered for any address without a fault.
#include <string.h>
#include <strings.h>

#include <string>

#include "tests/fuzz/fuzz_target.h"
#include "tools/common/bank_page.h"

namespace {

// The next NUL-ended part of the input; false when none is left.
bool NextPart(const uint8_t** data, size_t* size, std::string* part) {
    if (*data == nullptr) {
        return false;
    }
    const char* text = reinterpret_cast<const char*>(*data);
    const size_t length = strnlen(text, *size);
    part->assign(text, length);
    if (length < *size) {
        *data += length + 1;
        *size -= length + 1;
    } else {
        *data = nullptr;
        *size = 0;
    }
    return true;
}

bool IsQuotable(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && c != '"' && c != '\'' && c != '\\';
}

}  // namespace

II_FUZZ_TARGET(bank_url) {
    const uint8_t* rest = data;
    size_t left = size;
    std::string url, host, domain;
    NextPart(&rest, &left, &url);
    const bool has_host = NextPart(&rest, &left, &host);
    const bool has_domain = NextPart(&rest, &left, &domain);
    const char* host_setting = has_host ? host.c_str() : nullptr;
    const char* domain_setting = has_domain ? domain.c_str() : nullptr;

    const std::string chosen = ChooseEnterprisePageUrl(url.c_str(), host_setting, domain_setting);
    const bool bank = IsBankUrl(url.c_str(), host_setting, domain_setting);
    if (chosen != (bank ? url : BankPageUrl(host_setting, kEnterprisePagePath))) {
        __builtin_trap();
    }
    if (bank && url.size() > kMaxBankUrlLength) {
        __builtin_trap();
    }
    // Either way: HTTPS, no user part, nothing a quoted argument ends at.
    if (strncasecmp(chosen.c_str(), "https://", 8) != 0 || chosen.find('@') < chosen.find_first_of("/?#", 8)) {
        __builtin_trap();
    }
    for (char c : chosen) {
        if (!IsQuotable(c)) {
            __builtin_trap();
        }
    }
    // A bank page is on a host under the domain: an address with a scheme.
    if (UrlIsBankPage(url.c_str(), domain_setting) && url.find("://") == std::string::npos) {
        __builtin_trap();
    }
    return 0;
}
