// The bank's pages on its web server: their addresses are built in
// ("https://" + host + path) and only the host is a deployment setting,
// the REG_SZ value "BankWebHost" under HKLM "SOFTWARE\HalvoQEV" (32-bit
// registry view, where the x86 tools read it). The token manager opens the
// personal page from its tray menu; the certificate registrar opens the
// enterprise page on the same host.
//
// The bank's web domain, the REG_SZ value "BankWebDomain" beside it, names
// the hosts of all the bank's pages (the host itself or any name ending in
// "." + domain). The registrar takes the enterprise page's address from
// the settings file only when it leads there, and counts a browser window
// on such a host as a bank page already open.
#ifndef TOOLS_COMMON_BANK_PAGE_H
#define TOOLS_COMMON_BANK_PAGE_H

#include <stddef.h>

#include <string>

#define BANK_PAGE_REGISTRY_KEY "SOFTWARE\\HalvoQEV"
#define BANK_PAGE_HOST_VALUE "BankWebHost"
#define BANK_PAGE_DOMAIN_VALUE "BankWebDomain"

// The host taken when the setting is missing or not a plain host: a
// placeholder that a deployment replaces.
extern const char kDefaultBankWebHost[];  // "ebank.example.com"
// The domain taken when its setting is missing or not a plain domain: the
// default host's.
extern const char kDefaultBankWebDomain[];  // "example.com"
// The pages' paths on the host.
extern const char kPersonalPagePath[];    // "/perbank"
extern const char kEnterprisePagePath[];  // "/combank/entUserSSLLogin.jsp"

// A plain host with an optional port: 1 to 253 letters, digits, '.' and
// '-', then at most one ':' followed by 1 to 5 digits of a port from 1 to
// 65535. Nothing else (no scheme, path, query, user part, blank or quote)
// is accepted; null is not.
bool IsPlainWebHost(const char* text);

// "https://" + the setting when it is a plain host (else the default host)
// + path.
std::string BankPageUrl(const char* host_setting, const char* path);

// A plain domain: 1 to 253 letters, digits, '.' and '-', neither starting
// nor ending with '.' and without two dots in a row; null is not.
bool IsPlainWebDomain(const char* text);

// The longest address taken from the settings file (260 characters with
// the ending zero). The caller reads the value into a larger buffer, so
// that a longer address is refused rather than cut to a shorter one.
enum : size_t { kMaxBankUrlLength = 259 };

// In the three functions below, host_setting and domain_setting are the
// settings as stored (null when missing); one that is not plain counts as
// its default. Host names compare without regard to case.

// Whether the address leads to one of the bank's pages over HTTPS: it
// starts with "https://" (in any case), holds at most kMaxBankUrlLength
// characters, all printable ASCII other than a blank, '"', '\'' and '\\'
// (it goes quoted on a command line), and its authority (up to the first
// '/', '?' or '#') is a plain host with an optional port (IsPlainWebHost:
// no user part) whose host is the bank's host (its port aside) or ends
// with "." + the bank's domain.
bool IsBankUrl(const char* url, const char* host_setting, const char* domain_setting);

// The enterprise page's address: the settings file's address when
// IsBankUrl holds for it, else the built-in one, "https://" + host +
// kEnterprisePagePath (BankPageUrl).
std::string ChooseEnterprisePageUrl(const char* ini_url, const char* host_setting, const char* domain_setting);

// Whether a browser window's address shows a page of the bank: an
// "http://" or "https://" address (in any case) whose authority is a plain
// host with an optional port, the host ending with "." + the bank's
// domain. A user part, or anything but a plain host, is not the bank's.
bool UrlIsBankPage(const char* location_url, const char* domain_setting);

#ifdef _WIN32
// The setting as stored (query-only access); empty when it is missing,
// unreadable or longer than 259 bytes.
std::string ReadBankWebHostSetting();
// BankPageUrl over the stored setting.
std::string BankPageUrlFromSettings(const char* path);
// The domain setting as stored, read as the host setting is.
std::string ReadBankWebDomainSetting();
#endif

#endif
