// The bank's pages on its web server: their addresses are built in
// ("https://" + host + path) and only the host is a deployment setting,
// the REG_SZ value "BankWebHost" under HKLM "SOFTWARE\HalvoQEV" (32-bit
// registry view, where the x86 tools read it). The token manager opens the
// personal page from its tray menu; the certificate registrar opens the
// enterprise page on the same host.
#ifndef TOOLS_COMMON_BANK_PAGE_H
#define TOOLS_COMMON_BANK_PAGE_H

#include <string>

#define BANK_PAGE_REGISTRY_KEY "SOFTWARE\\HalvoQEV"
#define BANK_PAGE_HOST_VALUE "BankWebHost"

// The host taken when the setting is missing or not a plain host: a
// placeholder that a deployment replaces.
extern const char kDefaultBankWebHost[];  // "ebank.example.com"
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

#ifdef _WIN32
// The setting as stored (query-only access); empty when it is missing,
// unreadable or longer than 259 bytes.
std::string ReadBankWebHostSetting();
// BankPageUrl over the stored setting.
std::string BankPageUrlFromSettings(const char* path);
#endif

#endif
