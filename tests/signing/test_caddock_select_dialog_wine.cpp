// The certificate selection dialog on real windows (Xvfb), driven by the UI
// robot on the dialog's own thread: candidates are rsaenh certificates of
// the test PKI with key provider information; the dialog's resources are
// linked into this program (the code's own module, as in the plug-in).
#include <windows.h>
#include <wincrypt.h>
#include <commctrl.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdint.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "plugins/framework/plugin_error_text.h"
#include "plugins/signing/caddock_resource.h"
#include "plugins/signing/select_dialog.h"
#include "tests/extui/screenshot.h"
#include "tests/extui/ui_robot.h"
#include "tests/oslayer/module_exports.h"
#include "tests/oslayer/win_test_util.h"
#include "tests/csp/csp_test_util.h"
#include "tests/csp/csp_tokens.h"
#include "tests/pki/test_pki.h"
#include "tests/tools/ostrel_harness.h"
#include "tests/vtoken/shim/shim_test.h"

namespace {

const wchar_t kContainer[] = L"caddock-select-dialog-test";
const HRESULT kCanceled = static_cast<HRESULT>(0xA0071002);

std::string Hex(uint32_t v) {
    char text[16];
    snprintf(text, sizeof(text), "0x%08X", v);
    return text;
}

// One rsaenh signature key shared by every certificate of the tests.
class SelectDialog : public ::testing::Test {
protected:
    // Runs once before the suite. The first acquire with CRYPT_DELETEKEYSET removes a container an
    // earlier run may have left, and its failure is ignored, so that CRYPT_NEWKEYSET can then
    // succeed. The suite's one signature key is made here and only its public bits are kept, for
    // Issue to wrap in certificates.
    static void SetUpTestSuite() {
        HCRYPTPROV prov = 0;
        CryptAcquireContextW(&prov, kContainer, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
        ASSERT_TRUE(CryptAcquireContextW(&prov, kContainer, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_NEWKEYSET))
            << GetLastError();
        HCRYPTKEY key = 0;
        // The key length sits in the upper 16 bits of the flags, so 1024u << 16 asks for a
        // 1024-bit key. Destroying the handle afterwards leaves the key stored in the container.
        ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, (1024u << 16), &key));
        CryptDestroyKey(key);
        DWORD size = 0;
        // The first call passes a null buffer and only learns the size. The second fills a buffer
        // of that size, cast to the info structure.
        ASSERT_TRUE(CryptExportPublicKeyInfo(prov, AT_SIGNATURE, X509_ASN_ENCODING, nullptr, &size));
        std::vector<uint8_t> info(size);
        auto* pub = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(info.data());
        ASSERT_TRUE(CryptExportPublicKeyInfo(prov, AT_SIGNATURE, X509_ASN_ENCODING, pub, &size));
        // Only the key bits are copied, not the algorithm identifier, and they are copied before
        // the buffer and the context go away.
        s_publicKey.assign(pub->PublicKey.pbData, pub->PublicKey.pbData + pub->PublicKey.cbData);
        CryptReleaseContext(prov, 0);
    }
    // Deletes the container once every test of the suite has run. A failure here is ignored.
    static void TearDownTestSuite() {
        HCRYPTPROV prov = 0;
        CryptAcquireContextW(&prov, kContainer, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
    }
    // Frees every context that Issue or a test pushed into m_certs. Contexts handed back by the
    // selection are separate references, so the tests free those themselves.
    void TearDown() override { FreeCertContextList(&m_certs); }

    // A certificate for the shared key with its key provider information.
    PCCERT_CONTEXT Issue(const std::string& cn, const std::string& serial) {
        // Each certificate carries the container's public key, so all certificates of a test share
        // one private key. The OpenSSL key object is freed as soon as the DER has been issued.
        EVP_PKEY* key = testpki::RsaPublicKey(s_publicKey);
        testpki::CertSpec spec;
        spec.subject = "/C=CN/O=XC Test Bank/CN=" + cn;
        spec.serialHex = serial;
        std::vector<uint8_t> der = testpki::IssueCertFor(key, spec);
        EVP_PKEY_free(key);
        // When issuance or parsing fails, null is returned and nothing is recorded. Callers either
        // assert on it or compare against it.
        PCCERT_CONTEXT cert = der.empty() ? nullptr
                                          : CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                                                         static_cast<DWORD>(der.size()));
        if (cert != nullptr) {
            // The key provider information points the certificate at the shared rsaenh container
            // as an AT_SIGNATURE key. The const_casts only satisfy the structure's non-const
            // string fields.
            CRYPT_KEY_PROV_INFO prov = {};
            prov.pwszContainerName = const_cast<wchar_t*>(kContainer);
            prov.pwszProvName = const_cast<wchar_t*>(MS_ENHANCED_PROV_W);
            prov.dwProvType = PROV_RSA_FULL;
            prov.dwKeySpec = AT_SIGNATURE;
            CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &prov);
            // Only successful contexts are recorded, so TearDown frees exactly what this method
            // created.
            m_certs.push_back(cert);
        }
        return cert;
    }

    // Runs the selection over candidates with the robot's steps after the
    // dialog is up (dlg, the list).
    HRESULT Select(const CertContextList& candidates, PCCERT_CONTEXT* chosen,
                   const std::function<void(uirobot::Robot&, HWND*)>& script, std::string* verdict,
                   const SelectCertificateParams* given = nullptr) {
        // The robot is prepared before the call runs. WaitDialog fills dlg only once a window with
        // the list control appears, so the script's steps hold the pointer and dereference it when
        // they run, on the dialog's thread.
        uirobot::Robot robot;
        HWND dlg = nullptr;
        robot.WaitDialog(IDC_CERTIFICATE_LIST, &dlg);
        script(robot, &dlg);
        // Without a given block, a zeroed block of version 0 is passed. A given block is copied,
        // so the call sees the caller's caption and button texts.
        SelectCertificateParams params = {};
        params.dwVersion = 0;
        if (given != nullptr) params = *given;
        *chosen = nullptr;
        // Run makes the selection call with a 60000 ms limit while the queued steps act on the
        // dialog. The HRESULT passes through uint32_t and back. Every test expects an empty
        // verdict.
        const uint32_t hr = robot.Run(
            [&]() { return static_cast<uint32_t>(CustomCryptUIDlgSelectCertificate(&params, candidates, chosen)); },
            60000);
        *verdict = robot.Verdict();
        return static_cast<HRESULT>(hr);
    }

    // Filled by SetUpTestSuite and read by Issue. It is static because the key belongs to the
    // whole suite, not to one test.
    static std::vector<uint8_t> s_publicKey;
    CertContextList m_certs;
};
std::vector<uint8_t> SelectDialog::s_publicKey;

HWND List(HWND dlg) { return GetDlgItem(dlg, IDC_CERTIFICATE_LIST); }

// The first window of this thread that match accepts (class name given).
struct WindowSearch {
    std::function<bool(HWND, const std::wstring&)> match;
    HWND found;
};
// Returning FALSE stops EnumThreadWindows, so found holds the first match in enumeration order.
// Class names longer than 63 characters are cut to fit the buffer.
BOOL CALLBACK SearchStep(HWND hwnd, LPARAM lp) {
    auto* s = reinterpret_cast<WindowSearch*>(lp);
    wchar_t cls[64] = {};
    GetClassNameW(hwnd, cls, 64);
    if (!s->match(hwnd, cls)) return TRUE;
    s->found = hwnd;
    return FALSE;
}
// EnumThreadWindows visits only the top-level windows of the calling thread. Since the robot's
// steps run on the dialog's thread, this sees the windows the dialog opened. found stays null when
// nothing matches.
HWND FindThreadWindow(const std::function<bool(HWND, const std::wstring&)>& match) {
    WindowSearch s = {match, nullptr};
    EnumThreadWindows(GetCurrentThreadId(), SearchStep, reinterpret_cast<LPARAM>(&s));
    return s.found;
}

// The list's tooltip: the thread's tooltip window owned by the dialog.
HWND TooltipOf(HWND dlg) {
    // The class comparison ignores case. The owner check skips tooltips that belong to other
    // windows of the thread.
    return FindThreadWindow([dlg](HWND hwnd, const std::wstring& cls) {
        return _wcsicmp(cls.c_str(), TOOLTIPS_CLASSW) == 0 && GetWindow(hwnd, GW_OWNER) == dlg;
    });
}

// A visible window of this thread that is neither the dialog nor a tooltip.
HWND OtherWindow(HWND dlg) {
    // Any visible top-level window other than the dialog and the tooltips counts. The double-click
    // steps use this to tell whether a viewer opened.
    return FindThreadWindow([dlg](HWND hwnd, const std::wstring& cls) {
        return hwnd != dlg && IsWindowVisible(hwnd) && _wcsicmp(cls.c_str(), TOOLTIPS_CLASSW) != 0;
    });
}

// Row index's rectangle in the dialog window's coordinates (screenshots).
RECT RowInWindow(HWND dlg, int index) {
    // LB_GETITEMRECT gives the row in the list's client coordinates. Mapping to the screen and
    // then subtracting the dialog window's origin matches a capture of the whole window, frame
    // included. For example, a row at (0,0) in a list whose client starts at screen (110,140), in
    // a dialog at (100,100), comes out at (10,40).
    RECT r = {};
    SendMessageW(List(dlg), LB_GETITEMRECT, index, reinterpret_cast<LPARAM>(&r));
    MapWindowPoints(List(dlg), nullptr, reinterpret_cast<POINT*>(&r), 2);
    RECT w;
    GetWindowRect(dlg, &w);
    OffsetRect(&r, -w.left, -w.top);
    return r;
}

// The same row rectangle, reduced to its centre and turned into screen coordinates for
// SetCursorPos.
POINT RowCentreOnScreen(HWND dlg, int index) {
    RECT r = {};
    SendMessageW(List(dlg), LB_GETITEMRECT, index, reinterpret_cast<LPARAM>(&r));
    POINT p = {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    ClientToScreen(List(dlg), &p);
    return p;
}

// Compares the low three bytes one by one and ignores the top byte. For example, Near(0x1E64C8,
// 0x2060C0, 8) sees differences of 8, 4 and -2, all within 8, so it is true.
bool Near(uint32_t a, uint32_t b, int tolerance) {
    for (int s = 0; s < 24; s += 8) {
        int d = static_cast<int>((a >> s) & 0xFF) - static_cast<int>((b >> s) & 0xFF);
        if (d > tolerance || d < -tolerance) return false;
    }
    return true;
}

// Threads of this process.
int ThreadCount() {
    // A thread snapshot lists the threads of every process, so entries are filtered by the owner's
    // process id. Failure gives -1, which the check that the count is above zero rejects.
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    int n = 0;
    for (BOOL more = Thread32First(snap, &entry); more; more = Thread32Next(snap, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) n++;
    CloseHandle(snap);
    return n;
}

// A pixel of the screenshot; outside it a value no probe expects.
uint32_t Pixel(const uishot::Image& img, int x, int y) {
    if (x < 0 || y < 0 || x >= img.width || y >= img.height) return 0xFF000000u;
    return img.At(x, y);
}

// Writes a BMP to the screenshot folder for a person to look at. The tests read pixels only from
// the in-memory image.
std::wstring Save(const uishot::Image& img, const wchar_t* name) {
    std::wstring path = uishot::ScreenshotFolder() + name;
    uishot::SaveBmp(img, path);
    return path;
}

// With a single candidate the selection returns S_OK and opens no window, which the window counts
// before and after confirm. The returned context is compared by its certificate info and freed
// here, apart from the fixture's list.
TEST_F(SelectDialog, OneCandidateIsTakenWithoutADialog) {
    PCCERT_CONTEXT only = Issue("Only Signer", "2001");
    ASSERT_NE(only, nullptr);
    const int windows = uirobot::CountThreadWindows();
    SelectCertificateParams params = {};
    PCCERT_CONTEXT chosen = nullptr;
    EXPECT_EQ(CustomCryptUIDlgSelectCertificate(&params, CertContextList{only}, &chosen), S_OK);
    ASSERT_NE(chosen, nullptr);
    EXPECT_TRUE(CertCompareCertificate(X509_ASN_ENCODING, chosen->pCertInfo, only->pCertInfo));
    CertFreeCertificateContext(chosen);
    EXPECT_EQ(uirobot::CountThreadWindows(), windows);
    // Bad blocks: none, or a version the layout does not know.
    EXPECT_EQ(CustomCryptUIDlgSelectCertificate(nullptr, CertContextList{only}, &chosen), E_INVALIDARG);
    params.dwVersion = 2;
    // The last error is cleared first, so ERROR_INVALID_PARAMETER can only come from this call,
    // which reports through a null result and the last error.
    SetLastError(0);
    EXPECT_EQ(CustomCryptUIDlgSelectCertificateFromStore(nullptr, &params), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Rows sorted by CN whatever the letter case; row i and OK give its
// certificate.
TEST_F(SelectDialog, RowAndOkGiveThatCertificate) {
    const CertContextList candidates = {Issue("Bravo Signer", "2101"), Issue("alpha Signer", "2102"),
                                        Issue("Charlie Signer", "2103")};
    // Row r shows candidates[sorted[r]]. For example, row 1 shows index 0, Bravo, because "alpha"
    // sorts before "Bravo" when case is ignored.
    const int sorted[] = {1, 0, 2};  // alpha, Bravo, Charlie
    // Each pass opens a new dialog and picks a different row.
    for (int row = 0; row < 3; row++) {
        PCCERT_CONTEXT chosen = nullptr;
        std::string verdict;
        int count = -1;
        const HRESULT hr = Select(
            candidates, &chosen,
            [&](uirobot::Robot& robot, HWND* dlg) {
                // LB_SETCURSEL sends no selection-change notification. The dialog therefore has to
                // read the current selection when OK is pressed for the chosen row to come back.
                robot.Do("choose row", [&, dlg]() {
                    count = static_cast<int>(SendMessageW(List(*dlg), LB_GETCOUNT, 0, 0));
                    SendMessageW(List(*dlg), LB_SETCURSEL, row, 0);
                    uirobot::PressButton(*dlg, IDOK);
                });
            },
            &verdict);
        EXPECT_EQ(verdict, "") << row;
        EXPECT_EQ(hr, S_OK) << row << " " << Hex(hr);
        EXPECT_EQ(count, 3);
        // The chosen context belongs to the test and is freed each pass. The candidates stay in
        // m_certs.
        ASSERT_NE(chosen, nullptr) << row;
        EXPECT_TRUE(CertCompareCertificate(X509_ASN_ENCODING, chosen->pCertInfo, candidates[sorted[row]]->pCertInfo))
            << "row " << row;
        CertFreeCertificateContext(chosen);
    }
}

// Cancel, the close box and OK without a row all end as a cancel.
TEST_F(SelectDialog, CancelCloseAndOkWithoutRowCancel) {
    // Two candidates, because a single one would be taken without showing any dialog.
    const CertContextList candidates = {Issue("Delta Signer", "2201"), Issue("Echo Signer", "2202")};
    const struct {
        const char* name;
        std::function<void(HWND)> act;
    } cases[] = {
        {"Cancel", [](HWND dlg) { uirobot::PressButton(dlg, IDCANCEL); }},
        {"close box", [](HWND dlg) { PostMessageW(dlg, WM_SYSCOMMAND, SC_CLOSE, 0); }},
        {"OK without a row",
         [](HWND dlg) {
             // A selection index of -1 clears the selection, so OK finds no row.
             SendMessageW(List(dlg), LB_SETCURSEL, static_cast<WPARAM>(-1), 0);
             uirobot::PressButton(dlg, IDOK);
         }},
    };
    for (const auto& c : cases) {
        PCCERT_CONTEXT chosen = nullptr;
        std::string verdict;
        const HRESULT hr = Select(
            candidates, &chosen,
            [&](uirobot::Robot& robot, HWND* dlg) { robot.Do(c.name, [&c, dlg]() { c.act(*dlg); }); }, &verdict);
        EXPECT_EQ(verdict, "") << c.name;
        // Each of the three actions must end with kCanceled and a null certificate.
        EXPECT_EQ(hr, kCanceled) << c.name << " " << Hex(hr);
        EXPECT_EQ(chosen, nullptr) << c.name;
    }
    // The code's text is looked up in this module's resources, which are linked into the program.
    // The prefix check with rfind at position 0 lets text follow the sentence.
    const std::wstring text = PluginLastErrorText(GetModuleHandleW(nullptr), static_cast<uint32_t>(kCanceled));
    EXPECT_EQ(text.rfind(L"User canceled operation.", 0), 0u);
}

// The caption and the button texts of the dialog, read in a robot step.
struct DialogTexts {
    std::wstring caption, ok, cancel;
    // Reads live windows, so it must be called inside a robot step on the dialog's thread while
    // the dialog is still up.
    void Read(HWND dlg) {
        caption = uirobot::WindowTextOf(dlg);
        ok = uirobot::ControlText(dlg, IDOK);
        cancel = uirobot::ControlText(dlg, IDCANCEL);
    }
};

// A version 1 block names the caption and the buttons; its third word (the
// caption) is set, so even a single candidate is offered in the dialog.
TEST_F(SelectDialog, VersionOneTextsShowEvenForOneCandidate) {
    // A single candidate, which would normally skip the dialog. The caption set in the version 1
    // block makes it show anyway.
    const CertContextList candidates = {Issue("Lima Signer", "2601")};
    SelectCertificateParams params = {};
    params.dwVersion = 1;
    params.v1.pwszCaption = L"Pick a signer";
    params.v1.pwszOkText = L"Use";
    params.v1.pwszCancelText = L"Stop";
    DialogTexts texts;
    PCCERT_CONTEXT chosen = nullptr;
    std::string verdict;
    const HRESULT hr = Select(
        candidates, &chosen,
        [&](uirobot::Robot& robot, HWND* dlg) {
            robot.Do("read and take the row", [&, dlg]() {
                texts.Read(*dlg);
                uirobot::PressButton(*dlg, IDOK);
            });
        },
        &verdict, &params);
    EXPECT_EQ(verdict, "");
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(texts.caption, L"Pick a signer");
    EXPECT_EQ(texts.ok, L"Use");
    EXPECT_EQ(texts.cancel, L"Stop");
    ASSERT_NE(chosen, nullptr);
    EXPECT_TRUE(CertCompareCertificate(X509_ASN_ENCODING, chosen->pCertInfo, candidates[0]->pCertInfo));
    CertFreeCertificateContext(chosen);
}

// The same certificate twice is one row; more certificates than the
// screen takes scroll in a list of the rows rule's height.
TEST_F(SelectDialog, RowsFollowTheCertificatesAndTheScreen) {
    // The same context appears twice in one case. The eight "Row" certificates get serials 2310 to
    // 2317.
    PCCERT_CONTEXT same = Issue("Foxtrot Signer", "2301");
    CertContextList eight;
    for (int i = 0; i < 8; i++) eight.push_back(Issue("Row " + std::to_string(i), std::to_string(2310 + i)));
    const int screen = GetSystemMetrics(SM_CYSCREEN);
    const int frame = GetSystemMetrics(SM_CYDLGFRAME);
    const struct {
        const char* name;
        CertContextList candidates;
        int rows;
    } cases[] = {
        {"twice the same", {same, same}, 1},
        {"eight", eight, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PCCERT_CONTEXT chosen = nullptr;
        std::string verdict;
        int count = -1;
        int height = -1;
        // The dialog's height, and the one of its template (before the
        // rows were fitted) less the template's list.
        int dialogHeight = -1, templateRest = -1;
        // buttonSize holds 50 by 14 dialog units. MapDialogRect turns these into pixels inside the
        // step, so right and bottom become the expected width and height.
        RECT client = {}, list = {}, buttons[2] = {}, buttonSize = {0, 0, 50, 14};
        const HRESULT hr = Select(
            c.candidates, &chosen,
            [&](uirobot::Robot& robot, HWND* dlg) {
                robot.Do("measure", [&, dlg]() {
                    // Everything is measured in a single step and then OK is pressed. OK gives
                    // S_OK here, so the dialog starts with a row already selected.
                    count = static_cast<int>(SendMessageW(List(*dlg), LB_GETCOUNT, 0, 0));
                    RECT r;
                    GetWindowRect(List(*dlg), &r);
                    height = r.bottom - r.top;
                    GetWindowRect(*dlg, &r);
                    dialogHeight = r.bottom - r.top;
                    // Both rectangles are template sizes in dialog units: the whole dialog and its
                    // list. MapDialogRect converts them with the dialog's font, AdjustWindowRectEx
                    // adds the non-client frame, and the difference is the window height that the
                    // list does not take.
                    RECT whole = {0, 0, 282, 329}, listTemplate = {0, 0, 255, 264};
                    MapDialogRect(*dlg, &whole);
                    MapDialogRect(*dlg, &listTemplate);
                    MapDialogRect(*dlg, &buttonSize);
                    AdjustWindowRectEx(&whole, static_cast<DWORD>(GetWindowLongW(*dlg, GWL_STYLE)), FALSE,
                                       static_cast<DWORD>(GetWindowLongW(*dlg, GWL_EXSTYLE)));
                    templateRest = (whole.bottom - whole.top) - (listTemplate.bottom - listTemplate.top);
                    GetClientRect(*dlg, &client);
                    GetWindowRect(List(*dlg), &list);
                    // Buttons and list are mapped into the dialog's client coordinates, so they
                    // can be compared with GetClientRect.
                    MapWindowPoints(nullptr, *dlg, reinterpret_cast<POINT*>(&list), 2);
                    for (int i = 0; i < 2; ++i) {
                        GetWindowRect(GetDlgItem(*dlg, i == 0 ? IDOK : IDCANCEL), &buttons[i]);
                        MapWindowPoints(nullptr, *dlg, reinterpret_cast<POINT*>(&buttons[i]), 2);
                    }
                    uirobot::PressButton(*dlg, IDOK);
                });
            },
            &verdict);
        EXPECT_EQ(verdict, "");
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(count, c.rows);
        // The number of visible rows comes from the dialog's own rule, so the list is expected to
        // be 80 pixels per row plus two frames. For example, 6 rows with a frame of 3 gives 486.
        const int rows = SelectDialogRows(screen, c.rows);
        EXPECT_EQ(height, 80 * rows + 2 * frame) << " screen " << screen;
        // The dialog grows by what the list grows: 2 (frame + 40 rows)
        // less the template's list.
        EXPECT_EQ(dialogHeight, templateRest + 2 * (frame + 40 * rows));
        // Both buttons keep their size, below the list and inside the
        // client area, OK left of Cancel.
        for (const RECT& b : buttons) {
            // buttonSize starts at (0,0), so after mapping its right and bottom equal the width
            // and height that each button must keep.
            EXPECT_EQ(b.right - b.left, buttonSize.right);
            EXPECT_EQ(b.bottom - b.top, buttonSize.bottom);
            EXPECT_GE(b.top, list.bottom);
            EXPECT_LE(b.bottom, client.bottom);
            EXPECT_GE(b.left, client.left);
            EXPECT_LE(b.right, client.right);
        }
        // Keeps OK to the left of Cancel, with no overlap.
        EXPECT_LT(buttons[0].right, buttons[1].left);
        if (chosen != nullptr) CertFreeCertificateContext(chosen);
    }
    // The runner's screen (1280 x 1024) shows six rows; small screens one.
    const struct {
        int screen, certificates, rows;
    } rule[] = {{1024, 8, 6}, {1024, 3, 3}, {1080, 10, 7}, {660, 5, 2}, {580, 5, 1}, {579, 5, 1}, {400, 2, 1},
                {1024, 0, 1}};
    // The visible rows are limited by the certificate count and by the screen height, and never
    // fall below one, even with no certificates. For example, {1024,3,3} is limited by the three
    // certificates, and {580,5,1} and {579,5,1} both fall to one row.
    for (const auto& r : rule)
        EXPECT_EQ(SelectDialogRows(r.screen, r.certificates), r.rows) << r.screen << " " << r.certificates;
}

// What the user sees: the selected band, the hover band and the tooltip
// after a mouse move, the system picture, the heading's colour; a double
// click on a row opens the system's viewer, outside every row nothing; a
// draw request for a row it does not have draws nothing.
TEST_F(SelectDialog, LooksAndMouse) {
    const CertContextList candidates = {Issue("Golf Signer", "2401"), Issue("Hotel Signer", "2402"),
                                        Issue("India Signer", "2403")};
    // Values are gathered inside the steps and checked after the dialog has closed.
    // viewerAfterOutside starts true and threadsShown starts at -1, so a step that never ran makes
    // its check fail.
    struct Seen {
        uint32_t selectedTop = 0, hoveredTop = 0, plainTop = 0, picture = 0;
        bool heading = false;
        std::wstring tooltip;
        std::wstring viewerClass;
        bool viewerAfterOutside = true;
        uint32_t outOfRange = 0;
        int threadsShown = -1;
    } seen;
    // Counted before the dialog exists and compared with the count taken while it is shown.
    const int threadsBefore = ThreadCount();
    PCCERT_CONTEXT chosen = nullptr;
    std::string verdict;
    HWND viewer = nullptr;
    const HRESULT hr = Select(
        candidates, &chosen,
        [&](uirobot::Robot& robot, HWND* dlg) {
            robot.Do("first look", [&, dlg]() {
                uishot::Image img;
                ASSERT_TRUE(uishot::Capture(*dlg, &img));
                Save(img, L"caddock_select_first.bmp");
                seen.threadsShown = ThreadCount();
                // Each band is probed one pixel below the row's top, at the middle of the row. The
                // picture is probed at a fixed offset inside row 0 and compared loosely with Near,
                // since picture colours can differ slightly.
                RECT row0 = RowInWindow(*dlg, 0);
                seen.selectedTop = Pixel(img, (row0.left + row0.right) / 2, row0.top + 1);
                seen.picture = Pixel(img, row0.left + 38, row0.top + 44);
                RECT row2 = RowInWindow(*dlg, 2);
                seen.plainTop = Pixel(img, (row2.left + row2.right) / 2, row2.top + 1);
                RECT heading;
                GetClientRect(*dlg, &heading);
                // The heading area runs from (15,12) to 20 pixels short of the right edge and down
                // to y 40, in client coordinates. It is mapped to the screen and then to window
                // coordinates to match the capture, and HasColour looks for the colour inside it.
                heading = {15, 12, heading.right - 20, 40};
                MapWindowPoints(*dlg, nullptr, reinterpret_cast<POINT*>(&heading), 2);
                RECT w;
                GetWindowRect(*dlg, &w);
                OffsetRect(&heading, -w.left, -w.top);
                seen.heading = uishot::HasColour(img, 0x003399, heading);
            });
            // The cursor is moved to row 1's centre and a move is posted carrying that point in
            // the list's client coordinates.
            robot.Do("hover row 1", [dlg]() {
                POINT p = RowCentreOnScreen(*dlg, 1);
                SetCursorPos(p.x, p.y);
                ScreenToClient(List(*dlg), &p);
                PostMessageW(List(*dlg), WM_MOUSEMOVE, 0, MAKELPARAM(p.x, p.y));
            });
            // Leaves time for the hover repaint and the tooltip before the next capture.
            robot.WaitMs(200);
            robot.Do("hovered look", [&, dlg]() {
                uishot::Image img;
                ASSERT_TRUE(uishot::Capture(*dlg, &img));
                Save(img, L"caddock_select_hovered.bmp");
                RECT row1 = RowInWindow(*dlg, 1);
                seen.hoveredTop = Pixel(img, (row1.left + row1.right) / 2, row1.top + 1);
                // Rows sort to Golf, Hotel and India, so the hovered row 1 is Hotel. Without a
                // tooltip, the text stays empty and that check fails.
                HWND tip = TooltipOf(*dlg);
                if (tip == nullptr) return;
                wchar_t text[256] = {};
                TTTOOLINFOW tool = {};
                // The tool is looked up with the dialog as its window and the list's handle as its
                // id. The 256 passed with TTM_GETTEXTW is the buffer's length in characters.
                tool.cbSize = TTTOOLINFOW_V2_SIZE;
                tool.hwnd = *dlg;
                tool.uId = reinterpret_cast<UINT_PTR>(List(*dlg));
                tool.lpszText = text;
                SendMessageW(tip, TTM_GETTEXTW, 256, reinterpret_cast<LPARAM>(&tool));
                seen.tooltip = text;
            });
            // A draw request for item 7, when only three rows exist, is sent into a memory bitmap
            // filled with red. Any drawing would change the probed pixel, so red read back means
            // the request drew nothing.
            robot.Do("draw a row it does not have", [&, dlg]() {
                HDC screen = GetDC(nullptr);
                HDC dc = CreateCompatibleDC(screen);
                HBITMAP bmp = CreateCompatibleBitmap(screen, 100, 80);
                HGDIOBJ old = SelectObject(dc, bmp);
                RECT all = {0, 0, 100, 80};
                HBRUSH red = CreateSolidBrush(RGB(0xFF, 0, 0));
                FillRect(dc, &all, red);
                DeleteObject(red);
                DRAWITEMSTRUCT item = {};
                item.CtlType = ODT_LISTBOX;
                item.CtlID = IDC_CERTIFICATE_LIST;
                item.itemID = 7;
                item.itemAction = ODA_DRAWENTIRE;
                item.itemState = ODS_SELECTED;
                item.hwndItem = List(*dlg);
                item.hDC = dc;
                item.rcItem = all;
                SendMessageW(*dlg, WM_DRAWITEM, IDC_CERTIFICATE_LIST, reinterpret_cast<LPARAM>(&item));
                seen.outOfRange = GetPixel(dc, 50, 1);
                SelectObject(dc, old);
                DeleteObject(bmp);
                DeleteDC(dc);
                ReleaseDC(nullptr, screen);
            });
            robot.Do("double click row 1", [dlg]() { PostMessageW(List(*dlg), WM_LBUTTONDBLCLK, MK_LBUTTON, 0); });
            // Unlike Do, this step's check reports whether the viewer was found, and viewer keeps
            // the window for the following steps.
            robot.Step("the viewer opens", [&, dlg]() {
                viewer = OtherWindow(*dlg);
                return viewer != nullptr;
            });
            // "#32770" is the system's dialog class, which the viewer's window is expected to
            // have.
            robot.Do("close the viewer", [&]() {
                wchar_t cls[64] = {};
                GetClassNameW(viewer, cls, 64);
                seen.viewerClass = cls;
                uishot::Image img;
                if (uishot::Capture(viewer, &img)) Save(img, L"caddock_select_viewer.bmp");
                PostMessageW(viewer, WM_CLOSE, 0, 0);
            });
            // WaitGone takes the handle's address and waits until that window is gone, so the
            // later check cannot still see the closing viewer.
            robot.WaitGone(&viewer);
            robot.Do("double click outside every row", [dlg]() {
                RECT w;
                GetWindowRect(*dlg, &w);
                // 40 pixels in from the window's corner falls above the list, so no row is under
                // the cursor when the double click is posted.
                SetCursorPos(w.left + 40, w.top + 40);
                PostMessageW(List(*dlg), WM_LBUTTONDBLCLK, MK_LBUTTON, 0);
            });
            // Leaves half a second for a viewer to appear before the next step checks that none
            // did.
            robot.WaitMs(500);
            robot.Do("no viewer; cancel", [&, dlg]() {
                seen.viewerAfterOutside = OtherWindow(*dlg) != nullptr;
                uirobot::PressButton(*dlg, IDCANCEL);
            });
        },
        &verdict);
    EXPECT_EQ(verdict, "");
    EXPECT_EQ(hr, kCanceled) << Hex(hr);
    EXPECT_EQ(seen.selectedTop, 0xDDECFDu) << Hex(seen.selectedTop);
    EXPECT_EQ(seen.hoveredTop, 0xFDFEFFu) << Hex(seen.hoveredTop);
    EXPECT_EQ(seen.plainTop, 0xFFFFFFu) << Hex(seen.plainTop);
    EXPECT_TRUE(Near(seen.picture, 0x1E64C8u, 8)) << "picture 105's band " << Hex(seen.picture);
    EXPECT_TRUE(seen.heading) << "heading colour";
    EXPECT_EQ(seen.tooltip, L"Hotel Signer");
    EXPECT_EQ(seen.viewerClass, L"#32770");
    EXPECT_FALSE(seen.viewerAfterOutside);
    EXPECT_GT(threadsBefore, 0);
    EXPECT_EQ(seen.threadsShown, threadsBefore) << "the dialog, GDI+ and the list start no thread";
    EXPECT_EQ(seen.outOfRange, static_cast<uint32_t>(RGB(0xFF, 0, 0))) << Hex(seen.outOfRange);
}

// A certificate whose key is on the virtual token (the II provider says
// hardware) comes first whatever its name, with the device's picture.
TEST_F(SelectDialog, TokenRowFirstWithTheDevicePicture) {
    // Needs a reachable virtual token server and the fixture variable. Otherwise the test is
    // skipped rather than failed.
    if (!HaveServer() || csptest::Env("VTOKEN_FIXTURE_UNITS").empty()) {
        GTEST_SKIP() << "no virtual token server (VTOKEN_ADDR) or no fixture with the unit Units";
    }
    ASSERT_TRUE(csptest::RegisterProvider());
    csptest::Tokens tokens;
    ASSERT_TRUE(tokens.Set(csptest::Env("VTOKEN_FIXTURE_UNITS")));
    // The token's own certificate of the "VT-RSA" signature pair.
    HCRYPTPROV prov = 0;
    // The token's "VT-RSA" container holds its own certificate. KP_CERTIFICATE is read twice:
    // first for the size, then for the bytes.
    ASSERT_TRUE(CryptAcquireContextA(&prov, "VT-RSA", VANTREL_PROV_NAME, PROV_RSA_FULL, 0))
        << std::hex << GetLastError();
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGetUserKey(prov, AT_SIGNATURE, &key));
    DWORD len = 0;
    ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &len, 0));
    std::vector<BYTE> der(len);
    ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, der.data(), &len, 0));
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    PCCERT_CONTEXT token = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), len);
    ASSERT_NE(token, nullptr);
    // Recorded at once, so TearDown frees it even if a later assertion stops the test.
    m_certs.push_back(token);
    // Unlike Issue's certificates, this one's provider information names the token's provider and
    // container.
    CRYPT_KEY_PROV_INFO info = {};
    info.pwszContainerName = const_cast<wchar_t*>(L"VT-RSA");
    info.pwszProvName = const_cast<wchar_t*>(L"" VANTREL_PROV_NAME);
    info.dwProvType = PROV_RSA_FULL;
    info.dwKeySpec = AT_SIGNATURE;
    ASSERT_TRUE(CertSetCertificateContextProperty(token, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    // "aaa First By Name" would be row 0 if rows were sorted by name alone. Row 0 is expected to
    // be the token's certificate instead.
    const CertContextList candidates = {Issue("aaa First By Name", "2701"), token, Issue("Mike Signer", "2702")};
    uint32_t picture0 = 0, picture1 = 0;
    PCCERT_CONTEXT chosen = nullptr;
    std::string verdict;
    const HRESULT hr = Select(
        candidates, &chosen,
        [&](uirobot::Robot& robot, HWND* dlg) {
            robot.Do("look and take row 0", [&, dlg]() {
                uishot::Image img;
                if (!uishot::Capture(*dlg, &img)) return;
                Save(img, L"caddock_select_token.bmp");
                RECT row0 = RowInWindow(*dlg, 0);
                RECT row1 = RowInWindow(*dlg, 1);
                // Same probe position as in LooksAndMouse. Row 0 should show the device picture's
                // colour, and row 1 the ordinary picture's.
                picture0 = Pixel(img, row0.left + 38, row0.top + 44);
                picture1 = Pixel(img, row1.left + 38, row1.top + 44);
                uirobot::PressButton(*dlg, IDOK);
            });
        },
        &verdict);
    EXPECT_EQ(verdict, "");
    EXPECT_EQ(hr, S_OK);
    ASSERT_NE(chosen, nullptr);
    EXPECT_TRUE(CertCompareCertificate(X509_ASN_ENCODING, chosen->pCertInfo, token->pCertInfo))
        << "row 0 is the token's";
    CertFreeCertificateContext(chosen);
    EXPECT_TRUE(Near(picture0, 0x1E9A46u, 8)) << "picture 106's band " << Hex(picture0);
    EXPECT_TRUE(Near(picture1, 0x1E64C8u, 8)) << "picture 105's band " << Hex(picture1);
}

// A certificate with the subject and issuer names given (components as
// OpenSSL takes them, most significant first), serial hex and validity.
std::vector<uint8_t> NamedCertificate(const std::vector<std::pair<std::string, std::string>>& subject,
                                      const std::vector<std::pair<std::string, std::string>>& issuer,
                                      const char* serialHex, const char* notBefore, const char* notAfter) {
    std::vector<uint8_t> der;
    // A fresh 1024-bit key both fills and signs the certificate. The issuer name is whatever is
    // given, because only the names, serial and validity are read from it.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
    X509* x = X509_new();
    BIGNUM* serial = nullptr;
    // BN_hex2bn allocates the serial. For "80" the DER integer gains a leading zero byte, which is
    // why the expected serial text is "0080".
    BN_hex2bn(&serial, serialHex);
    X509_NAME* s = X509_NAME_new();
    X509_NAME* i = X509_NAME_new();
    // Entries are appended in the order given; the length -1 means the value is NUL-terminated.
    for (const auto& c : subject) {
        X509_NAME_add_entry_by_txt(s, c.first.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(c.second.c_str()), -1, -1, 0);
    }
    for (const auto& c : issuer) {
        X509_NAME_add_entry_by_txt(i, c.first.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(c.second.c_str()), -1, -1, 0);
    }
    // The && chain stops at the first failing step. On any failure der stays empty, and callers
    // assert that it is not. Version value 2 means an X.509 v3 certificate.
    const bool ok = key != nullptr && x != nullptr && serial != nullptr && X509_set_version(x, 2) == 1 &&
                    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x)) != nullptr &&
                    X509_set_subject_name(x, s) == 1 && X509_set_issuer_name(x, i) == 1 &&
                    ASN1_TIME_set_string(X509_getm_notBefore(x), notBefore) == 1 &&
                    ASN1_TIME_set_string(X509_getm_notAfter(x), notAfter) == 1 && X509_set_pubkey(x, key) == 1 &&
                    X509_sign(x, key, EVP_sha256()) > 0;
    // i2d_X509 allocates the output when out is null. Every object is freed whether or not the
    // build worked.
    unsigned char* out = nullptr;
    const int n = ok ? i2d_X509(x, &out) : 0;
    if (n > 0) {
        der.assign(out, out + n);
    }
    OPENSSL_free(out);
    X509_NAME_free(s);
    X509_NAME_free(i);
    BN_free(serial);
    X509_free(x);
    EVP_PKEY_free(key);
    return der;
}

// The row texts of the dialog over subjects and issuers: the CN of the
// subject (none without CN=), the issuer's O (its CN without O=, nothing
// without either), the serial most significant byte first, the validity
// as month/day/year; in the language of the thread's user interface.
void ExpectRowTexts(bool chinese) {
    typedef std::vector<std::pair<std::string, std::string>> Name;
    const Name bank = {{"C", "CN"}, {"O", "Quillmere Bank"}, {"CN", "Issuing CA"}};
    const struct {
        const char* what;
        Name subject, issuer;
        const char* serial;
        const wchar_t* cn;
        const wchar_t* issuerName;
        const wchar_t* serialText;
    } rows[] = {
        {"plain", {{"C", "CN"}, {"O", "Org"}, {"CN", "Alice Example"}}, bank, "0A1B2C", L"Alice Example",
         L"Quillmere Bank", L"0a1b2c"},
        {"no CN in the subject", {{"C", "CN"}, {"O", "Only Org"}}, bank, "0A1B2C", L"", L"Quillmere Bank", L"0a1b2c"},
        {"an issuer without O=", {{"CN", "Bob"}}, {{"C", "CN"}, {"CN", "Lone Root CA"}}, "01", L"Bob",
         L"Lone Root CA", L"01"},
        {"an issuer with neither", {{"CN", "Carol"}}, {{"C", "CN"}}, "02", L"Carol", L"", L"02"},
        // Wine's CertNameToStrW puts some UTF-8 values that need no quotes
        // in quotes (a Chinese common name of two characters among them):
        // the Chinese name is the issuer's here.
        {"a Chinese issuer", {{"C", "CN"}, {"CN", "Erin"}},
         {{"C", "CN"}, {"O", "\xE9\xB9\xA4\xE6\xB1\x80\xE9\x92\xB1\xE5\xBA\x84"}}, "7F", L"Erin",
         L"\u9E64\u6C40\u94B1\u5E84", L"7f"},
        {"a serial with its top bit set", {{"CN", "Dave"}}, bank, "80", L"Dave", L"Quillmere Bank", L"0080"},
    };
    // Both label sets come from the dialog's resources. The dates given to NamedCertificate,
    // 2024-01-02 and 2030-12-31, show as 01/02/2024 and 12/31/2030, month first.
    const std::wstring issuerLabel = chinese ? L"\u9881\u53D1\u8005: " : L"Issuer: ";
    const std::wstring serialLabel = chinese ? L"\u5E8F\u5217\u53F7: " : L"SN: ";
    const std::wstring validity = chinese ? L"\u6709\u6548\u671F: 01/02/2024 \u81F3 12/31/2030"
                                          : L"Valid From: 01/02/2024 to 12/31/2030";
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const std::vector<uint8_t> der =
            NamedCertificate(r.subject, r.issuer, r.serial, "20240102030405Z", "20301231235959Z");
        ASSERT_FALSE(der.empty());
        PCCERT_CONTEXT cert =
            CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
        ASSERT_NE(cert, nullptr);
        CertificateListItem row;
        // The row is built with this module's handle, where the labels live. The row holds the
        // very same context pointer. hardware stays 0, since these certificates carry no provider
        // information.
        EXPECT_EQ(BuildCertificateListItem(cert, GetModuleHandleW(nullptr), &row), S_OK);
        EXPECT_EQ(row.cert, cert);
        EXPECT_EQ(row.cn, r.cn);
        EXPECT_EQ(row.issuer, issuerLabel + r.issuerName);
        EXPECT_EQ(row.serial, serialLabel + r.serialText);
        EXPECT_EQ(row.validity, validity);
        EXPECT_EQ(row.hardware, 0);
        CertFreeCertificateContext(cert);
    }
}

TEST_F(SelectDialog, RowTextsOfSubjectsAndIssuers) {
    // English labels here. The Chinese ones are checked in the copy started in the zh_CN locale.
    ExpectRowTexts(false);
}

// A library that Caddock.dll imports at load time is looked for in the
// browser's folder first unless the system takes it from its own folder
// whatever is asked: the system's known DLLs. Every import must be one of
// them, or crypt32.dll (below); the plug-in takes the rest (msimg32's
// GradientFill, comctl32's InitCommonControlsEx, GDI+ for the list's
// pictures, cryptui's viewer) from the system folder by full path at run
// time. crypt32.dll stays an import by decision (README): nearly every
// call of the plug-in is one of its functions.
TEST_F(SelectDialog, PluginImportsOnlyKnownDllsAndCrypt32) {
    // The known DLLs of Windows 7 and later (ntdll is always loaded).
    static const char* const kKnown[] = {
        "ntdll.dll",    "kernel32.dll", "user32.dll",   "gdi32.dll",    "advapi32.dll", "ole32.dll",
        "oleaut32.dll", "shell32.dll",  "shlwapi.dll",  "msvcrt.dll",   "comdlg32.dll", "imm32.dll",
        "rpcrt4.dll",   "sechost.dll",  "ws2_32.dll",   "nsi.dll",      "setupapi.dll", "wldap32.dll",
        "imagehlp.dll", "psapi.dll",    "normaliz.dll", "clbcatq.dll",  "msctf.dll",    "difxapi.dll",
    };
    // DONT_RESOLVE_DLL_REFERENCES maps the file without loading its imports or running its entry
    // point, so only the import table is read.
    const std::string path = wintest::ExeDir() + "Caddock.dll";
    HMODULE plugin = LoadLibraryExA(path.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    ASSERT_NE(plugin, nullptr) << GetLastError();
    std::vector<std::string> imports;
    ASSERT_TRUE(wintest::ReadModuleImports(plugin, &imports));
    FreeLibrary(plugin);
    // Exactly one gdi32.dll entry shows that the table was read and is not empty.
    EXPECT_EQ(std::count(imports.begin(), imports.end(), "gdi32.dll"), 1) << "the import table was read";
    for (const std::string& name : imports) {
        // The comparison is exact and case-sensitive, so a name in another letter case would not
        // match the list.
        const bool known = std::find_if(std::begin(kKnown), std::end(kKnown), [&](const char* k) {
                               return name == k;
                           }) != std::end(kKnown);
        EXPECT_TRUE(known || name == "crypt32.dll") << name;
    }
}

// The Chinese dialog for a Chinese user interface: checked in a copy of
// this program started in the zh_CN locale (Wine picks the resources'
// language from the process's locale; SetThreadUILanguage does not change
// it).
const char kCopyVariable[] = "CADDOCK_SELECT_DIALOG_COPY";

TEST_F(SelectDialog, ChineseDialogInTheCopy) {
    char flag[8] = {};
    // The variable is set only by ChineseLocaleGivesTheChineseDialog for its copy. A normal run
    // skips this test.
    if (GetEnvironmentVariableA(kCopyVariable, flag, sizeof(flag)) == 0) {
        GTEST_SKIP() << "the copy started by ChineseLocaleGivesTheChineseDialog runs this";
    }
    // Confirms the copy really runs with a Simplified Chinese UI before the texts are compared.
    ASSERT_EQ(GetUserDefaultUILanguage(), MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED));
    const CertContextList candidates = {Issue("Juliet Signer", "2501"), Issue("Kilo Signer", "2502")};
    DialogTexts texts;
    PCCERT_CONTEXT chosen = nullptr;
    std::string verdict;
    const HRESULT hr = Select(
        candidates, &chosen,
        [&](uirobot::Robot& robot, HWND* dlg) {
            robot.Do("read", [&, dlg]() {
                texts.Read(*dlg);
                uishot::Image img;
                if (uishot::Capture(*dlg, &img)) Save(img, L"caddock_select_chinese.bmp");
                uirobot::PressButton(*dlg, IDCANCEL);
            });
        },
        &verdict);
    EXPECT_EQ(verdict, "");
    EXPECT_EQ(hr, kCanceled);
    EXPECT_EQ(texts.caption, L"Windows 安全");
    EXPECT_EQ(texts.ok, L"确定");
    EXPECT_EQ(texts.cancel, L"取消");
    // The row texts in the same process, now with the Chinese labels.
    ExpectRowTexts(true);
}

TEST_F(SelectDialog, ChineseLocaleGivesTheChineseDialog) {
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    // The report is deleted before the copy starts, so a stale file cannot pass as this run's
    // result.
    const std::string report = wintest::TempPath("caddock_select_dialog_zh.xml");
    DeleteFileA(report.c_str());
    ostreltest::LocaleGuard fonts;
    // The copy gets a zh_CN.UTF-8 locale environment plus the variable that lets its test run. The
    // filter limits the copy to that one test.
    ostreltest::Env env = ostreltest::LocaleEnv("zh_CN.UTF-8");
    env.push_back({kCopyVariable, "1"});
    ostreltest::Tool copy;
    std::string error;
    ASSERT_TRUE(ostreltest::StartProgram(self,
                                         "--gtest_filter=SelectDialog.ChineseDialogInTheCopy "
                                         "--gtest_output=xml:\"" + report + "\"",
                                         env, "", &copy, &error))
        << error;
    // Waits up to 120000 ms for the copy, then closes its process handle.
    const long exitCode = ostreltest::WaitTool(&copy, 120000);
    CloseHandle(copy.process);
    bool completed = false;
    std::string failures;
    // completed comes from the copy's testcase element. A skipped test's result is not
    // "completed", so a copy that skipped fails here. Each failure element is collected for the
    // messages.
    for (const std::string& line : wintest::ReadLines(report)) {
        if (line.find("name=\"ChineseDialogInTheCopy\"") != std::string::npos)
            completed = line.find("result=\"completed\"") != std::string::npos;
        if (line.find("<failure") != std::string::npos) failures += line + "\n";
    }
    EXPECT_EQ(exitCode, 0) << failures;
    EXPECT_TRUE(completed) << "the copy's test did not run to its end";
    EXPECT_TRUE(failures.empty()) << failures;
    DeleteFileA(report.c_str());
}

}  // namespace
