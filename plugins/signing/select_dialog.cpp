// The certificate selection dialog and its entry functions.
#include "plugins/signing/select_dialog.h"

#include <commctrl.h>
#include <objbase.h>

#include <algorithm>

namespace Gdiplus {
using std::max;
using std::min;
}  // namespace Gdiplus
#include <gdiplus.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <string>
#include <vector>

#include "plugins/framework/plugin_errors.h"
#include "plugins/framework/plugin_misc.h"
#include "plugins/framework/plugin_string_ids.h"
#include "plugins/framework/plugin_text.h"
#include "plugins/framework/plugin_trace.h"
#include "plugins/signing/caddock_resource.h"
#include "plugins/signing/cert_list.h"
#include "plugins/signing/window_layer.h"

static const char kTraceSource[] = "SelectCertificateDialog";

namespace {

// The Win32 code reported when DoModal returns -1 and the dialog itself left its error code at 0,
// so a dialog that never started still gives its caller a non-zero code.
const DWORD kErrorCannotCreateDialog = 1406;  // ERROR_CANNOT_FIND_WND_CLASS
// The colour of the heading that OnPaint draws above the list.
const COLORREF kHeadingColour = RGB(0x00, 0x33, 0x99);

// The module this code is linked into: the plug-in's own resources.
HMODULE OwnModule() {
    // Stays null when the lookup below fails, and that null is what the caller gets.
    HMODULE module = nullptr;
    // The module is looked up from the address of this very function, so it is the module the code
    // is linked into. The reference count is left unchanged, so there is nothing to free
    // afterwards.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&OwnModule), &module);
    return module;
}

// String id of module, up to 127 characters; false when it is missing.
bool LoadText(HMODULE module, UINT id, std::wstring* text) {
    wchar_t buffer[128] = {};
    // LoadStringW copies at most 127 characters plus a terminator and returns the count without
    // the terminator; a missing id gives 0.
    int n = LoadStringW(module, id, buffer, 128);
    if (n <= 0) return false;
    text->assign(buffer, static_cast<size_t>(n));
    return true;
}

// The value after key (such as L"CN=") up to the next ",", at most 127
// characters; false when key is not in text.
bool ComponentValue(const wchar_t* text, const wchar_t* key, std::wstring* value) {
    // wcsstr takes the first place the key appears in the text. For "CN=Signer One, O=Example
    // Org", key L"CN=" gives "Signer One" and key L"O=" gives "Example Org". The last component
    // has no comma, so wcscspn runs to the end of the text.
    const wchar_t* at = text != nullptr ? wcsstr(text, key) : nullptr;
    if (at == nullptr) return false;
    at += wcslen(key);
    size_t n = wcscspn(at, L",");
    if (n > 127) n = 127;
    value->assign(at, n);
    return true;
}

// printf of a resource format (its "%ws" are wide strings).
template <typename... Args>
std::wstring Format(const std::wstring& format, Args... args) {
    wchar_t buffer[512] = {};
    // At most 511 characters are written. A longer result leaves _snwprintf without a terminator,
    // which the next line puts in the last slot. The arguments go through unchecked, so their
    // types must match the conversions in the resource's format.
    _snwprintf(buffer, 511, format.c_str(), args...);
    buffer[511] = L'\0';
    return buffer;
}

// GDI+ for one dialog, its background thread suppressed: the thread's
// message loop gives GDI+ its turns through the notification hook.
class GdiplusSession {
public:
    // m_started stays false until startup succeeds, so the destructor only shuts down a session
    // that really started.
    GdiplusSession() : m_token(0), m_hookToken(0), m_unhook(nullptr), m_started(false) {
        const GdiplusFunctions* gdiplus = GdiplusLibrary();
        Gdiplus::GdiplusStartupInput input;
        input.SuppressBackgroundThread = TRUE;
        Gdiplus::GdiplusStartupOutput output;
        // A missing library and a failing startup are both only traced: the dialog still runs,
        // just without a GDI+ session.
        if (gdiplus == nullptr || gdiplus->startup(&m_token, &input, &output) != Gdiplus::Ok) {
            PLUGIN_TRACE_FAILURE("GdiplusStartup", "Ok != status", E_FAIL);
            return;
        }
        m_started = true;
        // m_unhook is set only when the hook call succeeds, so the destructor unhooks only what
        // was hooked.
        if (output.NotificationHook != nullptr && output.NotificationHook(&m_hookToken) == Gdiplus::Ok)
            m_unhook = output.NotificationUnhook;
    }
    ~GdiplusSession() {
        // The hook is undone before shutdown, because the token belongs to the running session.
        if (m_unhook != nullptr) m_unhook(m_hookToken);
        if (m_started) GdiplusLibrary()->shutdown(m_token);
    }
    // A copy would shut down the same token a second time, so copying is refused.
    GdiplusSession(const GdiplusSession&) = delete;
    GdiplusSession& operator=(const GdiplusSession&) = delete;

private:
    ULONG_PTR m_token;
    ULONG_PTR m_hookToken;
    Gdiplus::NotificationUnhookProc m_unhook;
    bool m_started;
};

// Rows with the key on hardware come first (hardware 1 before 0), then rows in ascending CN order,
// ignoring case. For example {0,"alpha"}, {1,"Zed"}, {0,"Beta"} sort as Zed, alpha, Beta.
bool CompareCertificateItems(const CertificateListItem& a, const CertificateListItem& b) {
    if (a.hardware != b.hardware) return a.hardware > b.hardware;
    return _wcsicmp(a.cn.c_str(), b.cn.c_str()) < 0;
}

}  // namespace

class CSelectCertificateDlg : public wl::Dialog {
public:
    // The resource module defaults to the plug-in's own module until OnInitDialog gets another one
    // from the caller.
    CSelectCertificateDlg()
        : m_resourceModule(OwnModule()), m_modern(false), m_errorCode(0), m_chosen(nullptr) {
        memset(m_heading, 0, sizeof(m_heading));
    }
    ~CSelectCertificateDlg() override {
        m_list.UnsubclassWindow();
        m_list.ReleaseImages();  // before GDI+ ends with m_gdiplus
        FreeCertContextList(&m_certificates);
    }

    // Null until OnOK succeeds. The reference was duplicated for the caller, and neither the
    // destructor nor OnDestroy frees it.
    PCCERT_CONTEXT GetSelectedCertificate() const { return m_chosen; }
    // 0 after OK, kSelectCanceled after Cancel, the failing HRESULT (as a DWORD) when
    // initialization failed.
    DWORD GetErrorCode() const { return m_errorCode; }

protected:
    bool ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) override;

private:
    LRESULT OnInitDialog(const SelectCertificateInit* init);
    HRESULT LoadCertificates(HCERTSTORE store);
    void AdjustWindowSize();
    void OnPaint();
    void OnOK();
    void OnCancel();
    void OnDestroy();

    // Declared first, so it is constructed before the other members and destroyed after them. The
    // list's images and the certificates are therefore gone before GDI+ shuts down.
    GdiplusSession m_gdiplus;
    HMODULE m_resourceModule;
    wchar_t m_heading[128];
    bool m_modern;
    // The contexts in store order; these are the references that OnDestroy and the destructor
    // free.
    CertContextList m_certificates;
    // The same contexts, sorted, with no reference of their own. A row's index is its index in the
    // list box, and OnOK relies on that.
    std::vector<CertificateListItem> m_rows;
    CCertificateList m_list;
    DWORD m_errorCode;
    PCCERT_CONTEXT m_chosen;
};

// The message map; what it leaves, the owner-draw messages and the
// controls' notifications, goes back to the control it concerns.
bool CSelectCertificateDlg::ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                                 LRESULT* result) {
    switch (msg) {
    case WM_INITDIALOG:
        *result = OnInitDialog(reinterpret_cast<const SelectCertificateInit*>(lParam));
        return true;
    case WM_PAINT:
        OnPaint();
        *result = 0;
        return true;
    case WM_DESTROY:
        OnDestroy();
        *result = 0;
        return true;
    case WM_COMMAND:
        // Only button clicks are handled here; any other notification from OK or Cancel falls
        // through to the reflection below.
        if (LOWORD(wParam) == IDOK && HIWORD(wParam) == BN_CLICKED) {
            OnOK();
            *result = 0;
            return true;
        }
        if (LOWORD(wParam) == IDCANCEL && HIWORD(wParam) == BN_CLICKED) {
            OnCancel();
            *result = 0;
            return true;
        }
        break;
    default:
        break;
    }
    // The return tells the dialog layer whether the message was handled, and *result is its
    // answer.
    return wl::ReflectNotifications(hwnd, msg, wParam, lParam, result);
}

LRESULT CSelectCertificateDlg::OnInitDialog(const SelectCertificateInit* init) {
    TraceHelper trace("CSelectCertificateDlg::OnInitDialog");
    HRESULT hr = S_OK;
    HWND list = GetDlgItem(Hwnd(), IDC_CERTIFICATE_LIST);
    // The list is subclassed before init is checked, so the destructor's UnsubclassWindow has
    // something to undo even when initialization fails.
    m_list.SubclassWindow(list);
    if (init == nullptr) {
        hr = E_INVALIDARG;
        PLUGIN_TRACE_FAILURE("InitParameter", "NULL == pInit", hr);
    }
    if (SUCCEEDED(hr)) {
        // Each null field keeps its default: the plug-in's own module, and the texts that come
        // with the dialog resource.
        if (init->hResourceModule != nullptr) m_resourceModule = init->hResourceModule;
        if (init->pwszCaption != nullptr) SetWindowTextW(Hwnd(), init->pwszCaption);
        if (init->pwszHeading != nullptr) {
            wcsncpy(m_heading, init->pwszHeading, 127);
            m_heading[127] = L'\0';
        }
        if (init->pwszOkText != nullptr) SetDlgItemTextW(Hwnd(), IDOK, init->pwszOkText);
        if (init->pwszCancelText != nullptr) SetDlgItemTextW(Hwnd(), IDCANCEL, init->pwszCancelText);
        // The string table is read only when the caller gave no heading or an empty one.
        if (m_heading[0] == L'\0' &&
            LoadStringW(m_resourceModule, PLUGIN_MSG_SELECT_CERTIFICATE, m_heading, 128) <= 0) {
            hr = PluginLastErrorResult();
            PLUGIN_TRACE_FAILURE("LoadStringW", "0 >= nLength", hr);
        }
    }
    if (SUCCEEDED(hr)) {
        OSVERSIONINFOW version = {};
        version.dwOSVersionInfoSize = sizeof(version);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        // A failing GetVersionExW counts as not modern. The flag picks both the heading's font and
        // the list's style.
        m_modern = GetVersionExW(&version) && version.dwMajorVersion > 5;
#pragma GCC diagnostic pop
        hr = LoadCertificates(init->hStore);
    }
    if (SUCCEEDED(hr)) {
        hr = m_list.Initialize(m_resourceModule, m_modern, m_rows);
        if (FAILED(hr)) PLUGIN_TRACE_FAILURE("CCertificateList::Initialize", "FAILED(hResult)", hr);
    }
    if (SUCCEEDED(hr)) {
        AdjustWindowSize();
        // One empty string per certificate. The owner-drawn list paints from m_rows, so these
        // strings only set the item count: with 3 certificates, items 0 to 2 show m_rows[0] to
        // m_rows[2].
        for (size_t i = 0; i < m_certificates.size(); i++) {
            SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(L""));
        }
        // The first row is preselected, so OK works without a click.
        SendMessageW(list, LB_SETCURSEL, 0, 0);
        BringWindowToTop(list);
    }
    // S_OK becomes 0, so a successful start leaves the code clear.
    m_errorCode = static_cast<DWORD>(hr);
    if (FAILED(hr)) {
        // On failure the dialog closes itself, and DoModal's caller then reads the recorded code.
        SendMessageW(Hwnd(), WM_CLOSE, 0, 0);
    } else {
        ShowWindow(Hwnd(), SW_SHOW);
    }
    // TRUE lets the system give the default control the focus.
    return TRUE;
}

HRESULT BuildCertificateListItem(PCCERT_CONTEXT cert, HMODULE resources, CertificateListItem* row) {
    TraceHelper trace("BuildCertificateListItem");
    if (cert == nullptr || row == nullptr) {
        return E_INVALIDARG;
    }
    *row = CertificateListItem();
    std::wstring issuerFormat, serialFormat, validityFormat;
    // All three formats are loaded before any certificate is queried, so a missing string fails
    // before any key or name work.
    if (!LoadText(resources, PLUGIN_MSG_ISSUER, &issuerFormat) ||
        !LoadText(resources, PLUGIN_MSG_SERIAL_NUMBER, &serialFormat) ||
        !LoadText(resources, PLUGIN_MSG_VALIDITY, &validityFormat)) {
        const HRESULT hr = PluginLastErrorResult();
        PLUGIN_TRACE_FAILURE("LoadStringW", "0 >= nLength", hr);
        return hr;
    }
    row->cert = cert;

    // A key on hardware or a removable device: the provider says so.
    HCRYPTPROV provider = 0;
    DWORD keySpec = 0;
    BOOL mustFree = FALSE;
    // A certificate whose private key cannot be acquired is not an error: its row simply stays
    // marked as not on hardware.
    if (CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &provider, &keySpec, &mustFree)) {
        DWORD type = 0;
        DWORD size = sizeof(type);
        if (CryptGetProvParam(provider, PP_IMPTYPE, reinterpret_cast<BYTE*>(&type), &size, 0) &&
            (type & (CRYPT_IMPL_HARDWARE | CRYPT_IMPL_REMOVABLE)) != 0) {
            row->hardware = 1;
        }
        // The provider is released only when CryptAcquireCertificatePrivateKey said the caller
        // must free it.
        if (mustFree) {
            CryptReleaseContext(provider, 0);
        }
    }

    wchar_t* subject = nullptr;
    DWORD chars = 0;
    HRESULT hr = GetCertSubject(cert, &subject, &chars, CERT_X500_NAME_STR);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("GetCertSubject", "FAILED(hResult)", hr);
        return hr;
    }
    ComponentValue(subject, L"CN=", &row->cn);
    delete[] subject;

    wchar_t* issuer = nullptr;
    hr = GetCertIssuer(cert, &issuer, &chars);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("GetCertIssuer", "FAILED(hResult)", hr);
        return hr;
    }
    std::wstring issuerName;
    // The issuer's O= value is preferred, then its CN= value. With neither, the issuer line is
    // formatted with an empty name.
    if (!ComponentValue(issuer, L"O=", &issuerName)) {
        ComponentValue(issuer, L"CN=", &issuerName);
    }
    delete[] issuer;
    // The issuer format takes one wide string, the name picked above.
    row->issuer = Format(issuerFormat, issuerName.c_str());

    uint8_t* serial = nullptr;
    DWORD serialLength = 0;
    hr = GetCertSerialNumber(cert, &serial, &serialLength);
    PluginWChar* serialText = nullptr;
    // The serial is converted only when it was obtained, and its buffer is freed either way. Both
    // failures are traced under GetCertSerialNumber.
    if (SUCCEEDED(hr)) {
        hr = ConvertBinaryDataToString(&serialText, serialLength, serial);
    }
    delete[] serial;
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("GetCertSerialNumber", "FAILED(hResult)", hr);
        return hr;
    }
    row->serial = Format(serialFormat, reinterpret_cast<const wchar_t*>(serialText));
    delete[] serialText;

    SYSTEMTIME from = {}, to = {};
    hr = GetCertFromDate(cert, &from);
    if (SUCCEEDED(hr)) {
        hr = GetCertToDate(cert, &to);
    }
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("GetCertFromDate", "FAILED(hResult)", hr);
        return hr;
    }
    // The six WORD fields are passed in the order month, day, year of not-before, then of
    // not-after; the validity format must take them in that order.
    row->validity = Format(validityFormat, from.wMonth, from.wDay, from.wYear, to.wMonth, to.wDay, to.wYear);
    return S_OK;
}

HRESULT CSelectCertificateDlg::LoadCertificates(HCERTSTORE store) {
    TraceHelper trace("CSelectCertificateDlg::LoadCertificates");
    // Both lists are emptied first, so a repeated load never mixes old rows with new ones.
    FreeCertContextList(&m_certificates);
    m_rows.clear();
    HRESULT hr = ExtractCertificatesFromStore(store, &m_certificates);
    if (FAILED(hr)) {
        PLUGIN_TRACE_FAILURE("ExtractCertificatesFromStore", "FAILED(hResult)", hr);
    }
    // The loop stops at the first row that fails, and the whole load then fails with no partial
    // list.
    for (size_t i = 0; SUCCEEDED(hr) && i < m_certificates.size(); i++) {
        CertificateListItem row;
        hr = BuildCertificateListItem(m_certificates[i], m_resourceModule, &row);
        if (FAILED(hr)) {
            PLUGIN_TRACE_FAILURE("BuildCertificateListItem", "FAILED(hResult)", hr);
        } else {
            m_rows.push_back(row);
        }
    }
    if (FAILED(hr)) {
        FreeCertContextList(&m_certificates);
        m_rows.clear();
        return hr;
    }
    // A stable sort keeps the store's order among rows that compare equal.
    if (m_rows.size() > 1) std::stable_sort(m_rows.begin(), m_rows.end(), CompareCertificateItems);
    return S_OK;
}

void CSelectCertificateDlg::AdjustWindowSize() {
    const int screenHeight = GetSystemMetrics(SM_CYSCREEN);
    const int frame = GetSystemMetrics(SM_CYDLGFRAME);
    // The row count the dialog is sized for.
    const int rows = SelectDialogRows(screenHeight, static_cast<int>(m_certificates.size()));
    HWND list = GetDlgItem(Hwnd(), IDC_CERTIFICATE_LIST);
    HWND ok = GetDlgItem(Hwnd(), IDOK);
    HWND cancel = GetDlgItem(Hwnd(), IDCANCEL);
    RECT d, l, o, c;
    GetWindowRect(Hwnd(), &d);
    GetWindowRect(list, &l);
    GetWindowRect(ok, &o);
    GetWindowRect(cancel, &c);
    POINT listAt = {l.left, l.top};  // where the list stays in the client area
    ScreenToClient(Hwnd(), &listAt);
    // The height change that makes the list 2 * (frame + 40 * rows) tall. With frame 3, 4 rows and
    // a list now 100 high: 2 * (3 + 160) - 100 = 226, which the dialog then grows by.
    const int delta = 2 * (frame + 40 * rows) - (l.bottom - l.top);
    const int height = (d.bottom - d.top) + delta;
    // Only the height and the vertical place change: y = (screenHeight - height) / 2 centres the
    // dialog, while x and the width stay.
    SetWindowPos(Hwnd(), nullptr, d.left, (screenHeight - height) / 2, d.right - d.left, height,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    // The list keeps its client position from listAt and its width, and gets the height of rows
    // rows plus two frames.
    SetWindowPos(list, nullptr, listAt.x, listAt.y, l.right - l.left, CCertificateList::kRowHeight * rows + 2 * frame,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    const int menu = GetSystemMetrics(SM_CYMENU);
    // Each button's screen position is taken relative to the dialog's window corner, less the
    // frame and a menu bar's height, and moved down by delta, so the buttons stay below the
    // resized list.
    SetWindowPos(ok, nullptr, o.left - d.left - frame, o.top + delta - d.top - menu, 0, 0,
                 SWP_NOZORDER | SWP_NOSIZE | SWP_NOACTIVATE);
    SetWindowPos(cancel, nullptr, c.left - d.left - frame, c.top + delta - d.top - menu, 0, 0,
                 SWP_NOZORDER | SWP_NOSIZE | SWP_NOACTIVATE);
}

void CSelectCertificateDlg::OnPaint() {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(Hwnd(), &ps);
    RECT client;
    GetClientRect(Hwnd(), &client);
    // The whole client area is painted white before the heading is drawn.
    FillRect(dc, &client, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    if (m_modern) {
        // The two branches differ only in the font name and the last size argument, 22 against 16.
        DrawTextWithFont(L"Microsoft YaHei", dc, m_heading, 15, 12, client.right - 20, 8, 22, kHeadingColour);
    } else {
        DrawTextWithFont(L"Arial", dc, m_heading, 15, 12, client.right - 20, 8, 16, kHeadingColour);
    }
    EndPaint(Hwnd(), &ps);
}

void CSelectCertificateDlg::OnOK() {
    const LRESULT selected = SendDlgItemMessageW(Hwnd(), IDC_CERTIFICATE_LIST, LB_GETCURSEL, 0, 0);
    // LB_GETCURSEL gives LB_ERR (-1) when nothing is selected; an index past the rows is refused
    // the same way.
    if (selected < 0 || static_cast<size_t>(selected) >= m_rows.size()) {
        // Nothing chosen: ends as Cancel does, no row read.
        OnCancel();
        return;
    }
    // The chosen context is duplicated, so its reference outlives OnDestroy's freeing of the list.
    m_chosen = CertDuplicateCertificateContext(m_rows[static_cast<size_t>(selected)].cert);
    // A failed duplicate records the last error as the code, and the dialog still ends with IDOK
    // but no certificate.
    m_errorCode = m_chosen != nullptr ? 0 : static_cast<DWORD>(PluginLastErrorResult());
    EndDialog(IDOK);
}

void CSelectCertificateDlg::OnCancel() {
    m_errorCode = kSelectCanceled;
    EndDialog(IDCANCEL);
}

void CSelectCertificateDlg::OnDestroy() {
    // Runs when the window is destroyed. The destructor later frees the list again, which then
    // finds it already empty.
    FreeCertContextList(&m_certificates);
    m_rows.clear();
}

INT_PTR RunSelectCertificateDialog(const SelectCertificateInit* init, PCCERT_CONTEXT* chosen, DWORD* errorCode) {
    TraceHelper trace("RunSelectCertificateDialog");
    // The outputs are cleared first, so every return leaves them defined.
    if (chosen != nullptr) *chosen = nullptr;
    if (errorCode != nullptr) *errorCode = 0;
    // The result is kept so that only a successful CoInitialize (S_OK or S_FALSE) is balanced by
    // CoUninitialize at the end.
    const HRESULT com = CoInitialize(nullptr);
    // The list's tooltips: comctl32 from the system folder, taken at run
    // time like the plug-in's other libraries outside the known ones.
    HMODULE comctl32 = LoadSystemLibrary(L"comctl32.dll");
    typedef BOOL(WINAPI * InitCommonControlsExFn)(const INITCOMMONCONTROLSEX*);
    const auto initControls = comctl32 == nullptr ? nullptr
                                                  : reinterpret_cast<InitCommonControlsExFn>(reinterpret_cast<void*>(
                                                        GetProcAddress(comctl32, "InitCommonControlsEx")));
    // Without InitCommonControlsEx the failure is only traced and the dialog still runs.
    if (initControls != nullptr) {
        INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_WIN95_CLASSES};
        initControls(&controls);
    } else {
        PLUGIN_TRACE_FAILURE("LoadLibraryW(comctl32.dll)", "no InitCommonControlsEx", PluginLastErrorResult());
    }
    INT_PTR result;
    {
        // The dialog lives in this block, so its destructor (images released, contexts freed, GDI+
        // shut down) runs before comctl32 is freed and COM is uninitialized.
        CSelectCertificateDlg dialog;
        result = dialog.DoModal(OwnModule(), IDD_SELECT_CERTIFICATE, init != nullptr ? init->hwndOwner : nullptr,
                                reinterpret_cast<LPARAM>(init));
        PCCERT_CONTEXT cert = dialog.GetSelectedCertificate();
        DWORD code = dialog.GetErrorCode();
        // Example: DoModal returns -1 while the dialog recorded 0, and the caller gets 1406.
        if (result == -1 && code == 0) code = kErrorCannotCreateDialog;
        if (result == -1) PLUGIN_TRACE_FAILURE("DoModal", "-1 == nResult", HRESULT_FROM_WIN32(code));
        // A certificate the caller did not ask for is released, so the duplicated reference does
        // not leak.
        if (chosen != nullptr) {
            *chosen = cert;
        } else if (cert != nullptr) {
            CertFreeCertificateContext(cert);
        }
        if (errorCode != nullptr) *errorCode = code;
    }
    if (comctl32 != nullptr) FreeLibrary(comctl32);
    if (SUCCEEDED(com)) CoUninitialize();
    return result;
}

PCCERT_CONTEXT CustomCryptUIDlgSelectCertificateFromStore(HCERTSTORE store, const SelectCertificateParams* params) {
    TraceHelper trace("CustomCryptUIDlgSelectCertificateFromStore");
    // A missing block or any version above 1 is refused before a dialog is made.
    if (params == nullptr || params->dwVersion > 1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SelectCertificateInit init = {};
    init.hResourceModule = params->hResourceModule;
    init.hStore = store;
    DWORD useOwner;
    HWND owner;
    // Version 0 leaves the caption and button texts null, so the dialog keeps the resource's own
    // texts. Neither version sets the heading.
    if (params->dwVersion == 0) {
        useOwner = params->v0.dwUseOwner;
        owner = params->v0.hwndOwner;
    } else {
        init.pwszCaption = params->v1.pwszCaption;
        init.pwszOkText = params->v1.pwszOkText;
        init.pwszCancelText = params->v1.pwszCancelText;
        useOwner = params->v1.dwUseOwner;
        owner = params->v1.hwndOwner;
    }
    // Any use-owner value but 1 (0 or 2, for instance) takes the thread's active window as the
    // owner.
    init.hwndOwner = useOwner == 1 ? owner : GetActiveWindow();
    PCCERT_CONTEXT chosen = nullptr;
    DWORD code = 0;
    // The run's own return value is dropped: the outcome reaches the caller only through the last
    // error and the returned context.
    RunSelectCertificateDialog(&init, &chosen, &code);
    SetLastError(code);
    return chosen;
}

HRESULT CustomCryptUIDlgSelectCertificate(const SelectCertificateParams* params, const CertContextList& candidates,
                                          PCCERT_CONTEXT* chosen) {
    TraceHelper trace("CustomCryptUIDlgSelectCertificate");
    if (chosen == nullptr || params == nullptr) return E_INVALIDARG;
    *chosen = nullptr;
    // The list is the caller's copy, released here; its contexts stay the
    // caller's.
    CertContextList copy(candidates);
    HRESULT hr = S_OK;
    // The word version 0 does not read (the caption of version 1).
    const bool thirdWordZero = params->v0.dwReserved == 0;
    // The shortcut hands back a new reference to the lone candidate without opening any dialog.
    if (thirdWordZero && copy.size() == 1) {
        *chosen = CertDuplicateCertificateContext(copy[0]);
        if (*chosen == nullptr) {
            hr = PluginLastErrorResult();
            PLUGIN_TRACE_FAILURE("CertDuplicateCertificateContext", "NULL == pCertContext", hr);
        }
        return hr;
    }
    // A memory store holds the candidates only for this one dialog.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, nullptr);
    if (store == nullptr) {
        hr = PluginLastErrorResult();
        PLUGIN_TRACE_FAILURE("CertOpenStore", "NULL == hMemoryStore", hr);
        return hr;
    }
    for (PCCERT_CONTEXT cert : copy) {
        // CERT_STORE_ADD_USE_EXISTING keeps the certificate already in the store, so the same
        // certificate given twice gives one row. The first failure stops the copying.
        if (!CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_USE_EXISTING, nullptr)) {
            hr = PluginLastErrorResult();
            PLUGIN_TRACE_FAILURE("CertAddCertificateContextToStore", "FALSE == bResult", hr);
            break;
        }
    }
    if (SUCCEEDED(hr)) {
        *chosen = CustomCryptUIDlgSelectCertificateFromStore(store, params);
        if (*chosen == nullptr) {
            hr = PluginLastErrorResult();
            PLUGIN_TRACE_FAILURE("CustomCryptUIDlgSelectCertificateFromStore", "NULL == pCertContext", hr);
        }
    }
    // The store is closed without force flags, so the chosen context keeps it alive until the
    // caller frees that context.
    CertCloseStore(store, 0);
    return hr;
}

int SelectDialogRows(int screenHeight, int certificates) {
    // Integer division truncates toward zero. Screen height 1080 gives 580 / 80 = 7 rows, cut to 3
    // when there are 3 certificates. Screen height 480 gives 0, and 400 gives -1; both are raised
    // to 1.
    int rows = (screenHeight - 500) / 80;
    if (rows > certificates) rows = certificates;
    return rows < 1 ? 1 : rows;
}
