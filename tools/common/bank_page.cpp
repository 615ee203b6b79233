#include "tools/common/bank_page.h"

#include <string.h>

const char kDefaultBankWebHost[] = "ebank.example.com";
const char kPersonalPagePath[] = "/perbank";
const char kEnterprisePagePath[] = "/combank/entUserSSLLogin.jsp";

namespace {

const size_t kMaxHostLength = 253;
const size_t kMaxPortDigits = 5;

bool IsHostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

}  // namespace

bool IsPlainWebHost(const char* text) {
    if (text == nullptr) {
        return false;
    }
    size_t host = 0;
    while (text[host] != '\0' && IsHostChar(text[host])) {
        ++host;
    }
    if (host == 0 || host > kMaxHostLength) {
        return false;
    }
    if (text[host] == '\0') {
        return true;
    }
    if (text[host] != ':') {
        return false;
    }
    const char* port = text + host + 1;
    size_t digits = 0;
    unsigned long value = 0;
    while (port[digits] >= '0' && port[digits] <= '9') {
        if (digits == kMaxPortDigits) {
            return false;
        }
        value = value * 10 + static_cast<unsigned long>(port[digits] - '0');
        ++digits;
    }
    return digits > 0 && port[digits] == '\0' && value >= 1 && value <= 65535;
}

std::string BankPageUrl(const char* host_setting, const char* path) {
    const char* host = IsPlainWebHost(host_setting) ? host_setting : kDefaultBankWebHost;
    return std::string("https://") + host + (path != nullptr ? path : "");
}
