#include "tools/seltra/bank_page_open.h"

#include <windows.h>
#include <exdisp.h>
#include <oleauto.h>
#include <shellapi.h>
#include <shlobj.h>

#include <atomic>
#include <string>
#include <vector>

#include "libs/oslayer/system_library.h"
#include "tools/common/bank_page.h"
#include "tools/common/settings_file.h"
#include "tools/dlgbase/holders.h"

namespace {

const char kPageMutexName[] = "QEV_OPENQEVURL_MUTEX_NAME";
const DWORD kPageMutexWaitMs = 1000;
// The wait for the page to show in a browser window after the start.
const int kShowPolls = 10;
const DWORD kShowPollMs = 100;
// Larger than the longest address taken, so that a longer one is read
// whole enough to be refused instead of cut to something that passes.
const DWORD kIniUrlBuffer = 1024;
// The URL cache's header entry the SSL cache clear marks.
const DWORD kUrlCacheHeaderEntry = 14;

std::atomic<bool> g_starting_up{false};

#ifdef SELTRA_TEST_BUILD
std::atomic<bool (*)()> g_test_query{nullptr};
#endif

// COM on this thread for a scope. A thread already in another apartment
// kind keeps it (and COM stays usable there).
class CComScope {
public:
    CComScope() : m_hr(CoInitialize(nullptr)) {}
    ~CComScope() {
        if (SUCCEEDED(m_hr)) {
            CoUninitialize();
        }
    }
    CComScope(const CComScope&) = delete;
    CComScope& operator=(const CComScope&) = delete;

private:
    HRESULT m_hr;
};

// A COM interface released at the end of its scope.
template <class T>
class CComRef {
public:
    CComRef() = default;
    ~CComRef() {
        if (m_p != nullptr) {
            m_p->Release();
        }
    }
    CComRef(const CComRef&) = delete;
    CComRef& operator=(const CComRef&) = delete;
    T* Get() const { return m_p; }
    void** Out() { return reinterpret_cast<void**>(&m_p); }

private:
    T* m_p = nullptr;
};

std::string Utf8(const wchar_t* text, UINT length) {
    if (text == nullptr || length == 0) {
        return std::string();
    }
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    if (n <= 0) {
        return std::string();
    }
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), &out[0], n, nullptr, nullptr);
    return out;
}

// Whether the browser window behind one item of the collection shows a
// bank page.
bool ItemShowsBankPage(IShellWindows* windows, long index, const std::string& domain) {
    VARIANT at;
    VariantInit(&at);
    at.vt = VT_I4;
    at.lVal = index;
    CComRef<IDispatch> item;
    if (FAILED(windows->Item(at, reinterpret_cast<IDispatch**>(item.Out()))) || item.Get() == nullptr) {
        return false;
    }
    CComRef<IWebBrowser2> browser;
    if (FAILED(item.Get()->QueryInterface(IID_IWebBrowser2, browser.Out())) || browser.Get() == nullptr) {
        return false;
    }
    BSTR location = nullptr;
    if (FAILED(browser.Get()->get_LocationURL(&location)) || location == nullptr) {
        return false;
    }
    // An address with a zero inside ends there: what follows is no part
    // of its host.
    const std::string url = Utf8(location, SysStringLen(location));
    SysFreeString(location);
    return UrlIsBankPage(url.c_str(), domain.c_str());
}

bool ShellShowsBankPage() {
    CComScope com;
    CComRef<IShellWindows> windows;
    if (FAILED(CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_ALL, IID_IShellWindows, windows.Out())) ||
        windows.Get() == nullptr) {
        return false;
    }
    long count = 0;
    if (FAILED(windows.Get()->get_Count(&count))) {
        return false;
    }
    const std::string domain = ReadBankWebDomainSetting();
    for (long i = 0; i < count; ++i) {
        if (ItemShowsBankPage(windows.Get(), i, domain)) {
            return true;
        }
    }
    return false;
}

// The page mutex, made here when the registrar's start has not made it
// (another user's copy may grant only waiting and releasing).
HANDLE OpenPageMutex() {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, kPageMutexName);
    if (mutex == nullptr) {
        mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, kPageMutexName);
    }
    return mutex;
}

BankPageOutcome OpenPage(const std::string& url) {
    if (g_starting_up.load()) {
        return kBankPageStartingUp;
    }
    char program_files[MAX_PATH] = {};
    if (url.empty() || !SHGetSpecialFolderPathA(nullptr, program_files, CSIDL_PROGRAM_FILES, FALSE)) {
        return kBankPageNotStarted;
    }
    // After the wait the page opens without the mutex: a holder that does
    // not let go delays the registrar's pages, it does not stop them.
    CScopedHandle mutex(OpenPageMutex());
    CMutexLock hold(mutex.Get(), kPageMutexWaitMs);
    const std::string browser = std::string(program_files) + "\\Internet Explorer\\IEXPLORE.EXE";
    // One argument: the address holds no quote (ChooseEnterprisePageUrl).
    const std::string argument = "\"" + url + "\"";
    const INT_PTR started =
        reinterpret_cast<INT_PTR>(ShellExecuteA(nullptr, "open", browser.c_str(), argument.c_str(), nullptr,
                                                SW_SHOWNORMAL));
    if (started <= 32) {
        return kBankPageNotStarted;
    }
    // The mutex is held until the page shows (or a second went by), so
    // that a second opening sees it open.
    CComScope com;
    for (int i = 0; i < kShowPolls; ++i) {
        Sleep(kShowPollMs);
        if (IsBankPageOpen()) {
            break;
        }
    }
    return kBankPageOpened;
}

}  // namespace

BankPageOutcome OpenBankPageIfWanted(int customers, int enterprises) {
    // The personal page would be chosen only without an enterprise
    // certificate, which never opens a page.
    (void)customers;
    if (enterprises == 0) {
        return kBankPageNotWanted;
    }
    const std::string host = ReadBankWebHostSetting();
    const std::string domain = ReadBankWebDomainSetting();
    std::string file;
    if (GetIniPath(nullptr, &file, nullptr) != 0) {
        OutputDebugStringA("GetConfigPath fail!!!");
        return OpenPage(ChooseEnterprisePageUrl(nullptr, host.c_str(), domain.c_str()));
    }
    char flag[11] = {};
    GetPrivateProfileStringA("OPEN", "OpenFlag_Ent", "0", flag, sizeof(flag), file.c_str());
    if (flag[0] != '1') {
        return kBankPageNotWanted;
    }
    if (IsBankPageOpen()) {
        return kBankPageAlreadyOpen;
    }
    std::vector<char> address(kIniUrlBuffer, '\0');
    GetPrivateProfileStringA("IEADRESS", "ENT_URL", "", address.data(), kIniUrlBuffer, file.c_str());
    return OpenPage(ChooseEnterprisePageUrl(address.data(), host.c_str(), domain.c_str()));
}

void SetBankPageStartingUp(bool starting) { g_starting_up.store(starting); }

bool IsBankPageOpen() {
#ifdef SELTRA_TEST_BUILD
    bool (*query)() = g_test_query.load();
    if (query != nullptr) {
        return query();
    }
#endif
    return ShellShowsBankPage();
}

uint32_t ClearSslCache() {
    typedef BOOL(WINAPI * SslEmptyCacheFn)(LPSTR, DWORD);
    typedef BOOL(WINAPI * IncrementHeaderFn)(DWORD, LPDWORD);
    HMODULE schannel = HvLoadSystemLibrary("Schannel.dll");
    HMODULE wininet = HvLoadSystemLibrary("wininet.dll");
    uint32_t rc = 0;
    SslEmptyCacheFn empty_cache = nullptr;
    IncrementHeaderFn increment = nullptr;
    if (schannel == nullptr || wininet == nullptr) {
        rc = ERROR_MOD_NOT_FOUND;
    } else if (!HvResolve(schannel, "SslEmptyCacheA", &empty_cache) ||
               !HvResolve(wininet, "IncrementUrlCacheHeaderData", &increment)) {
        rc = ERROR_PROC_NOT_FOUND;
    } else {
        empty_cache(nullptr, 0);
        DWORD value = 0;
        increment(kUrlCacheHeaderEntry, &value);
    }
    if (wininet != nullptr) {
        FreeLibrary(wininet);
    }
    if (schannel != nullptr) {
        FreeLibrary(schannel);
    }
    return rc;
}

#ifdef SELTRA_TEST_BUILD
void SetBankPageQueryForTest(bool (*query)()) { g_test_query.store(query); }
#endif
