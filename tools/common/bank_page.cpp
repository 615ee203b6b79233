/*
 * Checks hosts, domains and addresses as plain ASCII text, and builds the bank page addresses from
 * the host setting. A setting that fails IsPlainWebHost or IsPlainWebDomain is replaced by its
 * built-in default through EffectiveHost and EffectiveDomain. Addresses are taken apart by
 * AfterPrefix, which strips the scheme, and AuthorityHost, which cuts out the authority and drops
 * its port. HostInDomain and a case-blind equality then decide whether the host is the bank's.
 */
#include "tools/common/bank_page.h"

#include <string.h>

const char kDefaultBankWebHost[] = "ebank.example.com";
const char kDefaultBankWebDomain[] = "example.com";
const char kPersonalPagePath[] = "/perbank";
const char kEnterprisePagePath[] = "/combank/entUserSSLLogin.jsp";

namespace {

const size_t kMaxHostLength = 253;
const size_t kMaxDomainLength = 253;
const size_t kMaxPortDigits = 5;

bool IsHostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(const char* a, const char* b, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

// Skips the scheme prefix when the address starts with it (in any case).
const char* AfterPrefix(const char* text, const char* prefix) {
    const size_t length = strlen(prefix);
    // The strnlen bound confirms that text holds the whole prefix before EqualNoCase reads that
    // many bytes, so a short text like "http" is refused without reading past its end.
    return strnlen(text, length) == length && EqualNoCase(text, prefix, length) ? text + length : nullptr;
}

// The host of the authority that starts at `rest` (up to the first '/',
// '?' or '#'), when that authority is a plain host with an optional port.
bool AuthorityHost(const char* rest, std::string* host) {
    const std::string authority(rest, strcspn(rest, "/?#"));
    if (!IsPlainWebHost(authority.c_str())) {
        return false;
    }
    *host = authority.substr(0, authority.find(':'));
    return true;
}

// Whether the host is a name under the domain ("." + domain at its end,
// after at least one character).
bool HostInDomain(const std::string& host, const char* domain) {
    const size_t length = strlen(domain);
    // The host needs at least one character before the dot: with domain "b.com" (5), "x.b.com" (7)
    // puts the dot at 7 - 5 - 1 = 1, while "b.com" itself is too short.
    if (host.size() < length + 2) {
        return false;
    }
    const size_t dot = host.size() - length - 1;
    return host[dot] == '.' && EqualNoCase(host.c_str() + dot + 1, domain, length);
}

const char* EffectiveHost(const char* host_setting) {
    return IsPlainWebHost(host_setting) ? host_setting : kDefaultBankWebHost;
}

const char* EffectiveDomain(const char* domain_setting) {
    return IsPlainWebDomain(domain_setting) ? domain_setting : kDefaultBankWebDomain;
}

// What may stand in an address that goes quoted on a command line.
bool IsQuotableUrlChar(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && c != '"' && c != '\'' && c != '\\';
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
        // A sixth digit is refused before it is added, so value stays at most 99999 and cannot
        // overflow; leading zeros still count as digits, so ":080" is port 80.
        if (digits == kMaxPortDigits) {
            return false;
        }
        value = value * 10 + static_cast<unsigned long>(port[digits] - '0');
        ++digits;
    }
    return digits > 0 && port[digits] == '\0' && value >= 1 && value <= 65535;
}

std::string BankPageUrl(const char* host_setting, const char* path) {
    return std::string("https://") + EffectiveHost(host_setting) + (path != nullptr ? path : "");
}

bool IsPlainWebDomain(const char* text) {
    if (text == nullptr) {
        return false;
    }
    size_t length = 0;
    while (text[length] != '\0') {
        // Reaching index 253 means a 254th character exists, so at most 253 characters pass.
        if (!IsHostChar(text[length]) || length == kMaxDomainLength) {
            return false;
        }
        if (text[length] == '.' && (length == 0 || text[length - 1] == '.')) {
            return false;
        }
        ++length;
    }
    return length > 0 && text[length - 1] != '.';
}

bool IsBankUrl(const char* url, const char* host_setting, const char* domain_setting) {
    if (url == nullptr) {
        return false;
    }
    // strnlen stops one past the limit, which is enough to tell an over-long address without
    // scanning all of it.
    const size_t length = strnlen(url, kMaxBankUrlLength + 1);
    if (length > kMaxBankUrlLength) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        if (!IsQuotableUrlChar(url[i])) {
            return false;
        }
    }
    const char* rest = AfterPrefix(url, "https://");
    std::string host;
    if (rest == nullptr || !AuthorityHost(rest, &host)) {
        return false;
    }
    const std::string bank(EffectiveHost(host_setting));
    // The setting may carry a port; only its host part is compared, so a setting of "h.b.com:8443"
    // matches an address on "h.b.com" at any port.
    const std::string bank_host = bank.substr(0, bank.find(':'));
    if (host.size() == bank_host.size() && EqualNoCase(host.c_str(), bank_host.c_str(), host.size())) {
        return true;
    }
    return HostInDomain(host, EffectiveDomain(domain_setting));
}

std::string ChooseEnterprisePageUrl(const char* ini_url, const char* host_setting, const char* domain_setting) {
    if (IsBankUrl(ini_url, host_setting, domain_setting)) {
        return std::string(ini_url);
    }
    return BankPageUrl(host_setting, kEnterprisePagePath);
}

bool UrlIsBankPage(const char* location_url, const char* domain_setting) {
    if (location_url == nullptr) {
        return false;
    }
    const char* rest = AfterPrefix(location_url, "https://");
    if (rest == nullptr) {
        rest = AfterPrefix(location_url, "http://");
    }
    std::string host;
    if (rest == nullptr || !AuthorityHost(rest, &host)) {
        return false;
    }
    return HostInDomain(host, EffectiveDomain(domain_setting));
}
