// The bank web host setting, as the registry gives it to the tools: any
// bytes up to the first NUL. Whatever it holds, the page's address is
// "https://", a plain host (the setting when it is one, else the built-in
// placeholder) and the page's path, with nothing in it that could end the
// browser's quoted argument or add a scheme, a path or a user part.
#include <string.h>

#include <string>

#include "tests/fuzz/fuzz_target.h"
#include "tools/common/bank_page.h"

II_FUZZ_TARGET(bank_host) {
    const std::string setting(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    const bool plain = IsPlainWebHost(setting.c_str());
    const std::string url = BankPageUrl(setting.c_str(), kPersonalPagePath);
    const std::string host = plain ? setting : std::string(kDefaultBankWebHost);
    if (url != "https://" + host + kPersonalPagePath) {
        __builtin_trap();
    }
    for (char c : host) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '-' || c == ':';
        if (!allowed) {
            __builtin_trap();
        }
    }
    if (host.empty() || host.size() > 253 + 6 || host.find(':') != host.rfind(':')) {
        __builtin_trap();
    }
    return 0;
}
