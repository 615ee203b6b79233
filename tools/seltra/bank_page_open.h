// The registrar's bank page and SSL cache: a registration pass that finds
// a new key with an enterprise certificate opens the bank's enterprise
// login page in the browser when the bank's settings file asks for it and
// no bank page is open yet; a pass that finds a key gone empties the SSL
// session cache, so that the browser does not go on with the removed key's
// session.
//
// Callable from any thread (the passes of the three key generations run on
// threads of their own); COM is initialised on the calling thread for the
// time of a call where it needs it. Openings do not overlap: each holds the
// named mutex "QEV_OPENQEVURL_MUTEX_NAME", waited for at most a second.
#ifndef TOOLS_SELTRA_BANK_PAGE_OPEN_H
#define TOOLS_SELTRA_BANK_PAGE_OPEN_H

#include <stdint.h>

// What OpenBankPageIfWanted did.
enum BankPageOutcome : uint32_t {
    kBankPageNotWanted = 0,  // no enterprise certificate, or the open flag is not "1"
    kBankPageAlreadyOpen,    // the flag asks for it, but a bank page is open
    kBankPageStartingUp,     // an address was chosen, but the registrar is starting up
    kBankPageOpened,         // the browser was started with the address
    kBankPageNotStarted,     // the browser could not be started
};

// Opens the bank's enterprise page when a pass found a key with an
// enterprise certificate (enterprises != 0):
// - the settings file not located (GetIniPath fails): the log line
//   "GetConfigPath fail!!!" (OutputDebugStringA) and the built-in address;
// - else [OPEN] "OpenFlag_Ent" must start with '1' (missing: "0") and
//   IsBankPageOpen must say no; the address is [IEADRESS] "ENT_URL" when
//   ChooseEnterprisePageUrl takes it (an https address on the bank's host
//   or in its domain, at most 259 characters), else the built-in one
//   (https://<BankWebHost>/combank/entUserSSLLogin.jsp).
// The browser is the Program Files folder's "Internet Explorer\IEXPLORE.EXE"
// with the address as one quoted argument; after its start the call waits
// up to a second (10 x 100 ms) for the page to show in a browser window.
// Nothing is started while the start-up flag is set. The customers flag
// chooses nothing: a key with only a personal certificate opens no page,
// and the personal page is the token manager's alone.
BankPageOutcome OpenBankPageIfWanted(int customers, int enterprises);

// The registrar's start-up flag (set while it starts: the first passes
// register what was plugged before log-on and open no page).
void SetBankPageStartingUp(bool starting);

// Whether a browser window of the shell shows one of the bank's pages
// (UrlIsBankPage over its address and the BankWebDomain setting). Every
// failure (no shell window collection, an item or address that cannot be
// read) counts as no page.
bool IsBankPageOpen();

// Empties the system's SSL session cache (SslEmptyCacheA(NULL, 0) of the
// system folder's "Schannel.dll") and marks the URL cache's header entry 14
// (IncrementUrlCacheHeaderData of "wininet.dll"); both libraries are loaded
// by full path and freed again. 0 when both functions were called (their
// own results are not looked at), ERROR_MOD_NOT_FOUND when a library did
// not load, ERROR_PROC_NOT_FOUND when one lacks its function (then neither
// is called).
uint32_t ClearSslCache();

#ifdef SELTRA_TEST_BUILD
// The test build only: replaces the shell-window query behind
// IsBankPageOpen (null: the real one). Wine's shell window collection
// cannot enumerate, so a bank page already open is only seen this way.
void SetBankPageQueryForTest(bool (*query)());
#endif

#endif
