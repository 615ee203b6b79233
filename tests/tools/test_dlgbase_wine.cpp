// The dialog layer and the skins under Wine (a display from the runner):
// the skinned message box by type and icon, its layout, Enter and Esc, the
// modal loop's ends (EndDialog, WM_QUIT), modeless windows and the program
// shell, answers to a registered message sent from another process,
// GWLP_USERDATA left to the program, hide-at-start, the owner's state
// around a modal run, a message box on a worker thread, the button's
// countdown, and screenshots with their automatic checks.
#include <gtest/gtest.h>

#include <windows.h>

#include <commctrl.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/extui/screenshot.h"
#include "tests/extui/ui_robot.h"
#include "tests/oslayer/win_test_util.h"
#include "tests/tools/dlgbase_test_res.h"
#include "tools/dlgbase/dialog.h"
#include "tools/dlgbase/skin.h"

using uirobot::Robot;

namespace {

// The number of milliseconds each robot run may take before it gives up.
const DWORD kDeadline = 10000;
// AnsweringDialog stores this value in GWLP_USERDATA. The peer process receives it in hex without
// "0x" and looks for a window that carries it.
const LONG_PTR kMarker = 0x4B9DEF83;

// The test's own text tables, one per language (1 Simplified Chinese,
// 2 English, 3 Traditional Chinese).
SkinTexts Texts(uint8_t language) {
    SkinTexts t;
    t.language = language;
    // Any language other than 1 or 3, including 2, gets the English table, which SetUp installs
    // for every test.
    if (language == 1) {
        t.caption = L"测试工具";
        t.ok = L"确定";
        t.cancel = L"取消";
        t.yes = L"是";
        t.no = L"否";
        t.abort = L"终止";
        t.retry = L"重试";
        t.ignore = L"忽略";
    } else if (language == 3) {
        t.caption = L"測試工具";
        t.ok = L"確定";
        t.cancel = L"取消";
        t.yes = L"是";
        t.no = L"否";
        t.abort = L"終止";
        t.retry = L"重試";
        t.ignore = L"忽略";
    } else {
        t.caption = L"Test Tool";
        t.ok = L"OK";
        t.cancel = L"Cancel";
        t.yes = L"Yes";
        t.no = L"No";
        t.abort = L"Abort";
        t.retry = L"Retry";
        t.ignore = L"Ignore";
    }
    return t;
}

const wchar_t* MessageText(uint8_t language) {
    switch (language) {
    case 1:
        return L"证书注册成功\n请重新插入Velmo后再试";
    case 3:
        return L"證書註冊成功\n請重新插入Velmo後再試";
    default:
        return L"The certificate was registered successfully\nPlease plug the key in again";
    }
}

// A skinned dialog whose steps the test fills in.
class TestDialog : public CSkinDialog {
public:
    TestDialog(UINT templateId, HWND parent) : CSkinDialog(templateId, parent) {}
    // Called after the base initialisation and after button is attached to IDC_TEST_BUTTON, so a
    // callback can use both button and Handle().
    std::function<void(TestDialog&)> onInit;
    std::function<void(TestDialog&)> onDestroy;
    CSkinButton button;

protected:
    BOOL OnInitDialog() override {
        CSkinDialog::OnInitDialog();
        button.SubclassDlgItem(IDC_TEST_BUTTON, Handle());
        if (onInit) {
            onInit(*this);
        }
        return TRUE;
    }
    // The callback runs before CSkinDialog::OnDestroy, so it sees the window and its owner as they
    // are just before the base tears down.
    void OnDestroy() override {
        if (onDestroy) {
            onDestroy(*this);
        }
        CSkinDialog::OnDestroy();
    }
};

// The registrar's kind of window: hidden, its marker in GWLP_USERDATA, a
// registered message answered through the message map, and a WM_NOTIFY
// handled by id and code.
class AnsweringDialog : public CSkinDialog {
public:
    AnsweringDialog() : CSkinDialog(IDD_TEST_DIALOG, nullptr) {}
    int notifications = 0;

protected:
    BOOL OnInitDialog() override {
        CSkinDialog::OnInitDialog();
        // GWLP_USERDATA belongs to the program; the test checks that the layer keeps its own
        // pointer in DWLP_USER and leaves this value alone.
        SetWindowLongPtrW(Handle(), GWLP_USERDATA, kMarker);
        return TRUE;
    }
    bool OnMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) override {
        if (msg == m_question.Id()) {
            // The low hex digit of wParam picks the answer. The peer's "1" gets 0x5A5A (23130),
            // and "10000002", whose low hex digit is 2, gets -1. "3" is passed to
            // CSkinDialog::OnMessage, and the test expects the peer to read 0.
            switch (wp & 0xF) {
            case 1:
                *result = 0x5A5A;
                return true;
            case 2:
                *result = -1;
                return true;
            default:
                return false;
            }
        }
        return CSkinDialog::OnMessage(msg, wp, lp, result);
    }
    bool OnNotify(const NMHDR* header, LRESULT* result) override {
        // Only a click from the test button is taken, and its 77 reaches the sender as the
        // dialog's result; any other notification returns false.
        if (header->idFrom == IDC_TEST_BUTTON && header->code == NM_CLICK) {
            notifications++;
            *result = 77;
            return true;
        }
        return false;
    }

private:
    CRegisteredMessage m_question{"DlgBaseTest_Question"};
};

struct Rgb {
    // A negative y counts up from the bottom, so on an image 200 rows high, -20 is row 180.
    int y;  // from the top when >= 0, else from the bottom
    uint32_t rgb;
};

// The background's bands at x = 8, left of every control.
const Rgb kBands[] = {
    {5, 0xF9F9F9},   {18, 0xF8F8F8},  {23, 0xF7F7F7},  {26, 0xF6F6F6},  {29, 0xF5F5F5},
    {35, 0xF4F4F4},  {41, 0xBBBEC5},  {-79, 0xFEFEFE}, {-73, 0xFDFDFD}, {-67, 0xFAFBFA},
    {-61, 0xF8FAF8}, {-55, 0xF6F9F6}, {-49, 0xF5F8F5}, {-43, 0xF3F6F3}, {-20, 0xF1F5F1},
};

std::string BandProblems(const uishot::Image& img) {
    std::string problems;
    for (const Rgb& band : kBands) {
        // Every band is read at column 8; a row outside the image is reported with colour 0
        // instead of being read.
        int y = band.y >= 0 ? band.y : img.height + band.y;
        if (y < 0 || y >= img.height || img.At(8, y) != band.rgb) {
            char line[80];
            snprintf(line, sizeof(line), "row %d is %06X, not %06X; ", y, y >= 0 && y < img.height ? img.At(8, y) : 0,
                     band.rgb);
            problems += line;
        }
    }
    return problems;
}

// The close box's and the logo's own colours where they are drawn.
std::string CaptionProblems(HWND dlg, const uishot::Image& img, bool hover) {
    std::string problems;
    RECT client;
    GetClientRect(dlg, &client);
    // The close box is a 22 by 22 square, 18 pixels in from the client's right edge; the colour
    // looked for depends on whether the pointer is over it.
    RECT box = {client.right - 40, 10, client.right - 18, 32};
    if (!uishot::HasColour(img, hover ? 0xDE483C : 0xEEF0F4, box)) {
        problems += "no close box; ";
    }
    RECT logo = {10, 3, 138, 35};
    if (!uishot::HasColour(img, 0x1860AA, logo)) {
        problems += "no logo; ";
    }
    return problems;
}

// The window's region is a round rectangle: the corner pixels cut off,
// the middle of every edge kept.
std::string RoundRegionProblems(HWND hwnd) {
    RECT wr;
    GetWindowRect(hwnd, &wr);
    const int w = wr.right - wr.left, h = wr.bottom - wr.top;
    // An empty region serves as a receptacle. GetWindowRgn copies the window's region into it,
    // relative to the window's top-left corner, and returns ERROR when the window has none.
    HRGN region = CreateRectRgn(0, 0, 0, 0);
    std::string problems;
    if (GetWindowRgn(hwnd, region) == ERROR) {
        problems = "no region; ";
    } else {
        // Both (0,0) and (1,1) must be cut while (6,6) must be kept, which bounds how deep the
        // rounding reaches into each corner.
        const POINT outside[] = {{0, 0}, {1, 1}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}};
        const POINT inside[] = {{w / 2, 0}, {0, h / 2}, {w - 1, h / 2}, {w / 2, h - 1}, {6, 6}};
        for (const POINT& p : outside) {
            if (PtInRegion(region, p.x, p.y)) {
                problems += "corner " + std::to_string(p.x) + "," + std::to_string(p.y) + " kept; ";
            }
        }
        for (const POINT& p : inside) {
            if (!PtInRegion(region, p.x, p.y)) {
                problems += "edge " + std::to_string(p.x) + "," + std::to_string(p.y) + " cut; ";
            }
        }
    }
    DeleteObject(region);
    return problems;
}

void SaveShot(const uishot::Image& img, const std::string& name) {
    // The name is widened byte by byte, so only ASCII names keep their meaning.
    std::wstring file = uishot::ScreenshotFolder() + std::wstring(name.begin(), name.end()) + L".bmp";
    uishot::SaveBmp(img, file);
}

POINT CloseBoxCentre(HWND dlg) {
    RECT client;
    GetClientRect(dlg, &client);
    // The centre of the 22-pixel close box in client coordinates (271, 21 for a client 300 wide).
    // It is turned into screen coordinates because WM_NCHITTEST and WM_NCLBUTTONDOWN carry screen
    // positions.
    POINT p = {client.right - 40 + 11, 10 + 11};
    ClientToScreen(dlg, &p);
    return p;
}

void ClickCloseBox(HWND dlg) {
    POINT p = CloseBoxCentre(dlg);
    // A posted non-client press at the box's centre with HTCAPTION, the code the box's own hit
    // test reports; no real pointer moves.
    PostMessageW(dlg, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(p.x, p.y));
}

void PostKey(HWND to, WPARAM key) {
    // A key-down with repeat count 1, then a key-up with the previous-state and transition bits
    // set (0xC0000001), as a real key press delivers them.
    PostMessageW(to, WM_KEYDOWN, key, 1);
    PostMessageW(to, WM_KEYUP, key, 0xC0000001);
}

class DlgBase : public ::testing::Test {
protected:
    void SetUp() override { SetSkinTexts(Texts(2)); }
    void TearDown() override {
        // No test leaves a quit message behind for the next.
        MSG msg;
        // Only the WM_QUIT range is removed, so other queued messages stay.
        while (PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
        }
    }
};

// ---- The message box ----

struct TypeRow {
    UINT type;
    std::vector<int> shown;  // left to right
};

struct IconRow {
    UINT bits;
    LPCSTR icon;
};

// Maps a message-box button to the result SkinMessageBox should return when it is pressed; any
// other id gives 0.
INT_PTR ResultOf(int id) {
    switch (id) {
    case IDC_SKIN_MB_OK: return IDOK;
    case IDC_SKIN_MB_CANCEL: return IDCANCEL;
    case IDC_SKIN_MB_YES: return IDYES;
    case IDC_SKIN_MB_NO: return IDNO;
    case IDC_SKIN_MB_ABORT: return IDABORT;
    case IDC_SKIN_MB_RETRY: return IDRETRY;
    case IDC_SKIN_MB_IGNORE: return IDIGNORE;
    default: return 0;
    }
}

std::wstring TextOf(int id) {
    // The English texts, the same ones SetUp installs.
    SkinTexts t = Texts(2);
    switch (id) {
    case IDC_SKIN_MB_OK: return t.ok;
    case IDC_SKIN_MB_CANCEL: return t.cancel;
    case IDC_SKIN_MB_YES: return t.yes;
    case IDC_SKIN_MB_NO: return t.no;
    case IDC_SKIN_MB_ABORT: return t.abort;
    case IDC_SKIN_MB_RETRY: return t.retry;
    case IDC_SKIN_MB_IGNORE: return t.ignore;
    default: return L"";
    }
}

// Every type with every icon: the buttons shown and enabled, the focus on
// the first, the icon, Esc doing nothing, the close box's hit test; then
// one ending per row, in turn each button (BM_CLICK) and the close box
// (blocked for Abort/Retry/Ignore and Yes/No/Cancel, which then close
// through WM_CLOSE).
TEST_F(DlgBase, MessageBoxButtonsIconsAndResultsByType) {
    // Each type lists its buttons left to right, as they must appear.
    const TypeRow types[] = {
        {MB_OK, {IDC_SKIN_MB_OK}},
        {MB_OKCANCEL, {IDC_SKIN_MB_OK, IDC_SKIN_MB_CANCEL}},
        {MB_ABORTRETRYIGNORE, {IDC_SKIN_MB_ABORT, IDC_SKIN_MB_RETRY, IDC_SKIN_MB_IGNORE}},
        {MB_YESNOCANCEL, {IDC_SKIN_MB_YES, IDC_SKIN_MB_NO, IDC_SKIN_MB_CANCEL}},
        {MB_YESNO, {IDC_SKIN_MB_YES, IDC_SKIN_MB_NO}},
        {MB_RETRYCANCEL, {IDC_SKIN_MB_RETRY, IDC_SKIN_MB_CANCEL}},
    };
    // Without an icon bit, the asterisk icon is expected.
    const IconRow icons[] = {
        {0, IDI_ASTERISK},
        {MB_ICONHAND, IDI_HAND},
        {MB_ICONQUESTION, IDI_QUESTION},
        {MB_ICONEXCLAMATION, IDI_EXCLAMATION},
        {MB_ICONASTERISK, IDI_ASTERISK},
    };
    const int all[7] = {IDC_SKIN_MB_OK,    IDC_SKIN_MB_CANCEL, IDC_SKIN_MB_YES,   IDC_SKIN_MB_NO,
                        IDC_SKIN_MB_ABORT, IDC_SKIN_MB_RETRY,  IDC_SKIN_MB_IGNORE};
    for (const TypeRow& row : types) {
        // For these two types a click on the close box does nothing. The test then ends them with
        // WM_CLOSE and still expects IDCANCEL.
        const bool blocked = row.type == MB_ABORTRETRYIGNORE || row.type == MB_YESNOCANCEL;
        const int buttons = static_cast<int>(row.shown.size());
        for (int i = 0; i < 5; i++) {
            const IconRow& icon = icons[i];
            // Spreads the endings over the five icon runs. For MB_OK (one button) the endings are
            // 0,1,0,1,0, where 1 is the close box; for a three-button type they are 0,1,2,3,0. So
            // each button and the close box end at least one run.
            const int ending = i % (buttons + 1);
            const bool byCloseBox = ending == buttons;
            SCOPED_TRACE("type " + std::to_string(row.type) + " icon " + std::to_string(icon.bits) + " ending " +
                         std::to_string(ending));
            HWND dlg = nullptr;
            bool openAfterEsc = false, openAfterBlockedClick = false;
            Robot robot;
            robot.WaitDialog(IDC_SKIN_MB_TEXT, &dlg)
                .Step("focus on the first button", [&] { return GetFocus() == GetDlgItem(dlg, row.shown[0]); })
                .Do("inspect, press Esc", [&] {
                    for (int id : all) {
                        bool listed = false;
                        for (int s : row.shown) {
                            listed = listed || s == id;
                        }
                        EXPECT_EQ(listed, uirobot::IsShown(dlg, id)) << "button " << id;
                        EXPECT_EQ(listed, uirobot::IsEnabledCtl(dlg, id)) << "button " << id;
                        // Every button, shown or hidden, must have a control object behind it.
                        EXPECT_NE(nullptr, CControl::FromHandle(GetDlgItem(dlg, id))) << "button " << id;
                    }
                    for (int id : row.shown) {
                        EXPECT_EQ(TextOf(id), uirobot::ControlText(dlg, id)) << "button " << id;
                    }
                    HICON shown = reinterpret_cast<HICON>(
                        SendDlgItemMessageW(dlg, IDC_SKIN_MB_ICON, STM_GETICON, 0, 0));
                    EXPECT_EQ(LoadIconA(nullptr, icon.icon), shown);
                    EXPECT_EQ(L"Test Tool", uirobot::WindowTextOf(dlg));
                    POINT p = CloseBoxCentre(dlg);
                    // The close box lies in an area that hit-tests as caption, so a press there
                    // arrives as a non-client press.
                    EXPECT_EQ(HTCAPTION, SendMessageW(dlg, WM_NCHITTEST, 0, MAKELPARAM(p.x, p.y)));
                    // Esc goes to the focused button, and the box must still be visible 30 ms
                    // later; unlike the dialog in EscCancelsWhereAllowed, the message box does not
                    // let it through.
                    PostKey(GetFocus(), VK_ESCAPE);
                })
                .WaitMs(30)
                .Do("end", [&] {
                    openAfterEsc = IsWindowVisible(dlg) != FALSE;
                    if (!byCloseBox) {
                        // BM_CLICK presses the button through its own handler, the path a mouse
                        // click takes.
                        SendMessageW(GetDlgItem(dlg, row.shown[ending]), BM_CLICK, 0, 0);
                    } else {
                        ClickCloseBox(dlg);
                    }
                });
            if (byCloseBox && blocked) {
                robot.WaitMs(30).Do("close the window", [&] {
                    openAfterBlockedClick = IsWindowVisible(dlg) != FALSE;
                    PostMessageW(dlg, WM_CLOSE, 0, 0);
                });
            }
            int rc = 0;
            // rc is also written inside the callable, so the box's own answer is kept apart from
            // Run's return value.
            robot.Run([&] { return static_cast<uint32_t>(rc = SkinMessageBox(L"Two lines\nof text", nullptr,
                                                                               row.type | icon.bits)); },
                      kDeadline);
            EXPECT_EQ("", robot.Verdict());
            EXPECT_TRUE(openAfterEsc);
            // For every type, the close box (or the WM_CLOSE that follows it) ends with IDCANCEL.
            EXPECT_EQ(byCloseBox ? IDCANCEL : ResultOf(row.shown[ending]), rc);
            if (byCloseBox && blocked) {
                EXPECT_TRUE(openAfterBlockedClick);
            }
            // The window is already destroyed when SkinMessageBox returns.
            EXPECT_FALSE(IsWindow(dlg));
        }
    }
}

TEST_F(DlgBase, MessageBoxIsSizedToItsWidestLine) {
    // The second line is the widest. It must exceed the 230-pixel minimum checked below, or the
    // width would come from the minimum rather than from the text.
    const std::wstring lines[3] = {L"First", L"The second line is the widest of the three lines here", L"Third line"};
    const std::wstring text = lines[0] + L"\n" + lines[1] + L"\n" + lines[2];
    HWND dlg = nullptr;
    RECT textRect = {}, client = {};
    int widest = 0, lineHeight = 0;
    std::string dialogRegion = "not read", buttonRegion = "not read";
    uishot::Image img;
    Robot robot;
    robot.WaitDialog(IDC_SKIN_MB_TEXT, &dlg).WaitMs(30).Do("measure", [&] {
        dialogRegion = RoundRegionProblems(dlg);
        buttonRegion = RoundRegionProblems(GetDlgItem(dlg, IDC_SKIN_MB_OK));
        HWND t = GetDlgItem(dlg, IDC_SKIN_MB_TEXT);
        HDC dc = GetDC(t);
        // The text is measured with the font the text control uses rather than the DC's default,
        // so the widths match what is drawn.
        HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(t, WM_GETFONT, 0, 0)));
        for (const std::wstring& line : lines) {
            SIZE size;
            GetTextExtentPoint32W(dc, line.c_str(), static_cast<int>(line.size()), &size);
            widest = size.cx > widest ? size.cx : widest;
        }
        TEXTMETRICW tm;
        GetTextMetricsW(dc, &tm);
        lineHeight = tm.tmHeight;
        SelectObject(dc, old);
        ReleaseDC(t, dc);
        textRect = uirobot::ControlRect(dlg, IDC_SKIN_MB_TEXT);
        GetClientRect(dlg, &client);
        uishot::Capture(dlg, &img);
        SaveShot(img, "skin_message_box_three_lines");
        PostMessageW(dlg, WM_CLOSE, 0, 0);
    });
    EXPECT_EQ(IDCANCEL, static_cast<int>(robot.Run([&] { return SkinMessageBox(text.c_str(), L"Sizes", MB_OK); },
                                                   kDeadline)));
    EXPECT_EQ("", robot.Verdict());
    ASSERT_GT(widest, 230) << "the widest line must be wider than the minimum";
    // The expected layout puts the text at (70, 60), exactly as wide as the widest line and three
    // lines high, with 20 pixels to its right and 58 below it for the buttons. With widest 300 and
    // lineHeight 16, the client is 390 by 166.
    EXPECT_EQ(70, textRect.left);
    EXPECT_EQ(60, textRect.top);
    EXPECT_EQ(widest, textRect.right - textRect.left);
    EXPECT_EQ(3 * lineHeight, textRect.bottom - textRect.top);
    EXPECT_EQ(70 + widest + 20, client.right);
    EXPECT_EQ(60 + 3 * lineHeight + 58, client.bottom);
    // The box and its buttons are clipped to round rectangles.
    EXPECT_EQ("", dialogRegion);
    EXPECT_EQ("", buttonRegion);
    // All three lines are drawn.
    ASSERT_GT(img.width, 0);
    for (int i = 0; i < 3; i++) {
        // Each line's band must hold more than five dark pixels, so none of the three lines is
        // dropped.
        RECT band = {textRect.left, textRect.top + i * lineHeight, textRect.right, textRect.top + (i + 1) * lineHeight};
        EXPECT_GT(uishot::DarkPixels(img, band), 5) << "line " << i;
    }
    EXPECT_EQ("", BandProblems(img));
}

TEST_F(DlgBase, EnterPressesTheFocusedButton) {
    HWND dlg = nullptr;
    Robot robot;
    // Yes starts with the focus, and moving it to No shows that Enter presses whichever button has
    // the focus, not the first one.
    robot.WaitDialog(IDC_SKIN_MB_TEXT, &dlg)
        .Step("focus on Yes", [&] { return GetFocus() == GetDlgItem(dlg, IDC_SKIN_MB_YES); })
        .Do("focus No", [&] { SetFocus(GetDlgItem(dlg, IDC_SKIN_MB_NO)); })
        .Step("focus on No", [&] { return GetFocus() == GetDlgItem(dlg, IDC_SKIN_MB_NO); })
        .Do("Enter", [&] { PostKey(GetFocus(), VK_RETURN); });
    EXPECT_EQ(IDNO, static_cast<int>(robot.Run([&] { return SkinMessageBox(L"Enter", L"", MB_YESNO); }, kDeadline)));
    EXPECT_EQ("", robot.Verdict());
}

// A dialog that allows Esc (the about box) lets it through to the dialog
// manager, which cancels.
TEST_F(DlgBase, EscCancelsWhereAllowed) {
    TestDialog dlg(IDD_TEST_DIALOG, nullptr);
    // With Esc allowed, Esc reaches the dialog manager, which turns it into IDCANCEL.
    dlg.SetEscAllowed(true);
    HWND hwnd = nullptr;
    Robot robot;
    robot.WaitDialog(IDC_TEST_LABEL, &hwnd)
        .Step("focus in the dialog", [&] { return IsChild(hwnd, GetFocus()) != FALSE; })
        .Do("Esc", [&] { PostKey(GetFocus(), VK_ESCAPE); });
    EXPECT_EQ(IDCANCEL, static_cast<int>(robot.Run([&] { return static_cast<uint32_t>(dlg.DoModal()); }, kDeadline)));
    EXPECT_EQ("", robot.Verdict());
}

// ---- The modal loop, modeless windows and the program shell ----

// A WM_QUIT posted while the dialog initialises ends the modal run; it is
// posted again, so that the program's loop ends with its code too.
class QuitProgram : public CProgram {
public:
    INT_PTR modalResult = 0;
    bool windowGone = false;
    // -2 means ExitInstance never ran. RunProgram returns ExitInstance's value, so code 7 becomes
    // 107.
    int quitCode = -2;
    bool InitInstance() override {
        TestDialog dlg(IDD_TEST_DIALOG, nullptr);
        HWND hwnd = nullptr;
        dlg.onInit = [&hwnd](TestDialog& d) {
            hwnd = d.Handle();
            // The quit is posted inside OnInitDialog, before the modal loop takes any message.
            PostQuitMessage(7);
        };
        modalResult = dlg.DoModal();
        windowGone = hwnd != nullptr && !IsWindow(hwnd);
        return true;
    }
    int ExitInstance(int code) override {
        quitCode = code;
        return code + 100;
    }
};

void CALLBACK QuitAfterTimeout(HWND, UINT, UINT_PTR, DWORD) {
    PostQuitMessage(99);
}

TEST_F(DlgBase, QuitPostedAtInitialisationEndsTheModalRunAndTheProgram) {
    QuitProgram program;
    // A loop that never sees the quit again would wait forever: a thread
    // timer ends it with another code.
    UINT_PTR guard = SetTimer(nullptr, 0, 5000, &QuitAfterTimeout);
    int rc = RunProgram(program, GetModuleHandleW(nullptr), "");
    KillTimer(nullptr, guard);
    // The test expects DoModal to answer -1 when WM_QUIT ends it, with the window destroyed before
    // it returns.
    EXPECT_EQ(-1, program.modalResult);
    EXPECT_TRUE(program.windowGone);
    EXPECT_EQ(7, program.quitCode);
    EXPECT_EQ(107, rc);
}

TEST_F(DlgBase, QuitDuringAMessageBoxEndsItAndIsPostedAgain) {
    HWND dlg = nullptr;
    Robot robot;
    robot.WaitDialog(IDC_SKIN_MB_TEXT, &dlg).Do("quit", [] { PostQuitMessage(5); });
    // The quit is looked for before the robot drains its timer messages
    // (Wine hands WM_QUIT to a PeekMessage whatever its range).
    bool requeued = false;
    WPARAM code = 0;
    int rc = static_cast<int>(robot.Run(
        [&] {
            int answer = SkinMessageBox(L"Quit", L"", MB_YESNO);
            MSG msg;
            // Removes the re-posted quit and records its code, so the quit reaches neither the
            // rest of the robot's run nor the next test.
            requeued = PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != FALSE;
            code = msg.wParam;
            return static_cast<uint32_t>(answer);
        },
        kDeadline));
    // The quit ends the box with IDCANCEL.
    EXPECT_EQ(IDCANCEL, rc);
    EXPECT_EQ("", robot.Verdict());
    EXPECT_TRUE(requeued);
    EXPECT_EQ(5u, code);
    EXPECT_FALSE(IsWindow(dlg));
}

// Set by ModelessProgram and read by the timer callback, which has no other way to reach the
// window; it is cleared after the run.
TestDialog* g_mainWindow = nullptr;

void CALLBACK DestroyMainWindow(HWND, UINT, UINT_PTR id, DWORD) {
    // The callback kills its own timer first, so the window is destroyed only once.
    KillTimer(nullptr, id);
    if (g_mainWindow != nullptr && g_mainWindow->Handle() != nullptr) {
        DestroyWindow(g_mainWindow->Handle());
    }
}

// The registrar's shape: a modeless main window, never shown; the program
// ends when it is destroyed.
class ModelessProgram : public CProgram {
public:
    TestDialog main{IDD_TEST_DIALOG, nullptr};
    bool created = false, hidden = false, exited = false;
    bool InitInstance() override {
        created = main.Create();
        hidden = created && !IsWindowVisible(main.Handle());
        // The program's loop ends when this window is destroyed, and MainWindow() is null
        // afterwards, as checked below.
        SetMainWindow(&main);
        g_mainWindow = &main;
        // After 50 ms the thread timer destroys the main window, which must end RunProgram;
        // otherwise the 5-second guard posts a quit.
        SetTimer(nullptr, 0, 50, &DestroyMainWindow);
        return created;
    }
    int ExitInstance(int code) override {
        exited = true;
        return code;
    }
};

TEST_F(DlgBase, ProgramEndsWhenItsModelessMainWindowIsDestroyed) {
    ModelessProgram program;
    UINT_PTR guard = SetTimer(nullptr, 0, 5000, &QuitAfterTimeout);
    int rc = RunProgram(program, GetModuleHandleW(nullptr), "");
    KillTimer(nullptr, guard);
    g_mainWindow = nullptr;
    EXPECT_TRUE(program.created);
    EXPECT_TRUE(program.hidden);
    EXPECT_TRUE(program.exited);
    // ExitInstance returns its code unchanged, and destroying the main window ends the loop with
    // code 0.
    EXPECT_EQ(0, rc);
    EXPECT_EQ(nullptr, program.main.Handle());
    EXPECT_EQ(nullptr, program.MainWindow());
}

// ---- Answers to sent messages ----

TEST_F(DlgBase, RegisteredMessageFromAnotherProcessIsAnsweredThroughTheResultSlot) {
    AnsweringDialog dlg;
    ASSERT_TRUE(dlg.Create());
    HWND hwnd = dlg.Handle();
    EXPECT_FALSE(IsWindowVisible(hwnd));
    // The layer keeps its object pointer in DWLP_USER, and FromHandle finds the object through it.
    EXPECT_EQ(reinterpret_cast<LONG_PTR>(&dlg), GetWindowLongPtrW(hwnd, DWLP_USER));
    EXPECT_EQ(&dlg, CDialog::FromHandle(hwnd));

    // WM_NOTIFY by idFrom and code, its answer through DWLP_MSGRESULT.
    NMHDR header = {GetDlgItem(hwnd, IDC_TEST_BUTTON), IDC_TEST_BUTTON, static_cast<UINT>(NM_CLICK)};
    // The NMHDR fields above are, in order, hwndFrom, idFrom and code.
    EXPECT_EQ(77, SendMessageW(hwnd, WM_NOTIFY, IDC_TEST_BUTTON, reinterpret_cast<LPARAM>(&header)));
    header.code = static_cast<UINT>(NM_DBLCLK);
    // A double-click is not handled, so the answer is 0 and the count stays at 1.
    EXPECT_EQ(0, SendMessageW(hwnd, WM_NOTIFY, IDC_TEST_BUTTON, reinterpret_cast<LPARAM>(&header)));
    EXPECT_EQ(1, dlg.notifications);

    // The peer finds the window by the marker in GWLP_USERDATA and asks
    // three questions: answered, answered -1, not handled.
    const std::string out = wintest::TempPath("dlgbase_peer.txt");
    DeleteFileA(out.c_str());
    char marker[16];
    snprintf(marker, sizeof(marker), "%lX", static_cast<unsigned long>(kMarker));
    // The arguments are this process's id, the marker in hex, the registered message's name, the
    // output file, and then the three questions.
    std::string cmd = "\"" + wintest::PeerDir() + "dlgbase_peer.exe\" " + std::to_string(GetCurrentProcessId()) + " " +
                      marker + " DlgBaseTest_Question \"" + out + "\" 1 10000002 3";
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    // CreateProcessA may write into its command line, so it gets a writable copy.
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back('\0');
    ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    CloseHandle(pi.hThread);
    // This thread answers while it waits.
    DWORD start = GetTickCount();
    bool ended = false;
    // Messages sent from another process are handled only while this thread retrieves messages.
    // The thread therefore pumps in 200 ms steps until the peer exits or 20 seconds pass.
    while (!ended && GetTickCount() - start < 20000) {
        DWORD rc = MsgWaitForMultipleObjects(1, &pi.hProcess, FALSE, 200, QS_ALLINPUT);
        ended = rc == WAIT_OBJECT_0;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (!PreTranslateForDialogs(&msg)) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
    }
    // Stays 1 when the exit code cannot be read, so that case fails the check.
    DWORD exitCode = 1;
    GetExitCodeProcess(pi.hProcess, &exitCode);
    if (!ended) {
        TerminateProcess(pi.hProcess, 1);
    }
    CloseHandle(pi.hProcess);
    EXPECT_TRUE(ended);
    EXPECT_EQ(0u, exitCode);
    std::vector<std::string> lines = wintest::ReadLines(out);
    DeleteFileA(out.c_str());
    // The peer writes that it found the window, then the three answers (0x5A5A is 23130).
    std::vector<std::string> expected = {"found", "23130", "-1", "0"};
    EXPECT_EQ(expected, lines);
    // The layer never touched the program's slot.
    EXPECT_EQ(kMarker, GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // EndDialog on the modeless window destroys it and clears the object's handle.
    dlg.EndDialog(0);
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_EQ(nullptr, dlg.Handle());
}

// ---- Reflection ----

// A control that takes the notifications its parent reflects to it.
class Reflector : public CControl {
public:
    int commands = 0;
    HBRUSH brush = static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH));
    // The parent reflects messages here before handling them itself. A click notification is
    // counted, a static-colour request gets brush, and anything else returns false.
    bool OnChildNotify(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) override {
        if (msg == WM_COMMAND && HIWORD(wp) == STN_CLICKED) {
            commands++;
            *result = 0;
            return true;
        }
        if (msg == WM_CTLCOLORSTATIC) {
            *result = reinterpret_cast<LRESULT>(brush);
            return true;
        }
        return false;
    }
};

TEST_F(DlgBase, ParentReflectsNotificationsToTheChildFirst) {
    TestDialog dlg(IDD_TEST_DIALOG, nullptr);
    Reflector reflector;
    // The reflector is attached in onInit, once the children exist, so reflection is in place
    // before any test message.
    dlg.onInit = [&](TestDialog& d) { ASSERT_TRUE(reflector.SubclassDlgItem(IDC_TEST_LABEL2, d.Handle())); };
    ASSERT_TRUE(dlg.Create());
    HWND hwnd = dlg.Handle();
    HWND child = GetDlgItem(hwnd, IDC_TEST_LABEL2);
    HWND other = GetDlgItem(hwnd, IDC_TEST_LABEL);
    EXPECT_EQ(&reflector, CControl::FromHandle(child));
    EXPECT_EQ(nullptr, CControl::FromHandle(other));
    // Sent to the parent with the child's handle; the parent must pass it on to the child's
    // object.
    SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(IDC_TEST_LABEL2, STN_CLICKED), reinterpret_cast<LPARAM>(child));
    EXPECT_EQ(1, reflector.commands);
    HDC dc = GetDC(hwnd);
    // The child's brush for its own colours; the skin's null brush for a
    // static without a control object.
    EXPECT_EQ(reinterpret_cast<LRESULT>(reflector.brush),
              SendMessageW(hwnd, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(child)));
    EXPECT_EQ(reinterpret_cast<LRESULT>(GetStockObject(NULL_BRUSH)),
              SendMessageW(hwnd, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(other)));
    ReleaseDC(hwnd, dc);
    // The button paints itself through the reflected WM_DRAWITEM: an
    // owner-drawn button that nobody draws leaves its face unpainted.
    DRAWITEMSTRUCT item = {};
    item.CtlType = ODT_BUTTON;
    item.CtlID = IDC_TEST_BUTTON;
    item.hwndItem = dlg.button.Handle();
    GetClientRect(item.hwndItem, &item.rcItem);
    HDC screen = GetDC(nullptr);
    item.hDC = CreateCompatibleDC(screen);
    HBITMAP canvas = CreateCompatibleBitmap(screen, item.rcItem.right, item.rcItem.bottom);
    ReleaseDC(nullptr, screen);
    HGDIOBJ old = SelectObject(item.hDC, canvas);
    // The canvas is filled black first, so a face nobody painted stays black and fails the white
    // check at row 4; row 0 must show the outline colour.
    FillRect(item.hDC, &item.rcItem, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    EXPECT_EQ(TRUE, SendMessageW(hwnd, WM_DRAWITEM, IDC_TEST_BUTTON, reinterpret_cast<LPARAM>(&item)));
    EXPECT_EQ(RGB(255, 255, 255), GetPixel(item.hDC, item.rcItem.right / 2, 4));
    EXPECT_EQ(RGB(187, 190, 197), GetPixel(item.hDC, item.rcItem.right / 2, 0));
    SelectObject(item.hDC, old);
    DeleteObject(canvas);
    DeleteDC(item.hDC);
    dlg.EndDialog(0);
    // EndDialog detaches both controls' objects from their windows.
    EXPECT_EQ(nullptr, reflector.Handle());
    EXPECT_EQ(nullptr, dlg.button.Handle());
}

// ---- The owner around a modal run ----

TEST_F(DlgBase, OwnerIsDisabledDuringTheRunAndEnabledBeforeTheWindowGoes) {
    HWND owner = CreateWindowExW(0, L"STATIC", L"Owner caption", WS_POPUP | WS_VISIBLE, 10, 10, 200, 100, nullptr,
                                 nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, owner);
    TestDialog dlg(IDD_TEST_DIALOG, owner);
    bool enabledAtDestroy = false;
    // Checked in OnDestroy, so the owner must be enabled again before the dialog's window is gone.
    dlg.onDestroy = [&](TestDialog&) { enabledAtDestroy = IsWindowEnabled(owner) != FALSE; };
    HWND hwnd = nullptr;
    Robot robot;
    robot.WaitDialog(IDC_TEST_LABEL, &hwnd).Do("inspect", [&] {
        EXPECT_FALSE(IsWindowEnabled(owner));
        EXPECT_EQ(owner, GetWindow(hwnd, GW_OWNER));
        // The test expects the dialog, which has no caption set, to show its owner's caption.
        EXPECT_EQ(L"Owner caption", uirobot::WindowTextOf(hwnd));
        // The layer leaves GWLP_USERDATA at 0 and keeps its pointer in DWLP_USER.
        EXPECT_EQ(0, GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        EXPECT_EQ(reinterpret_cast<LONG_PTR>(&dlg), GetWindowLongPtrW(hwnd, DWLP_USER));
        EXPECT_TRUE(dlg.Initialised());
        PostMessageW(hwnd, WM_COMMAND, IDOK, 0);
    });
    EXPECT_EQ(IDOK, static_cast<int>(robot.Run([&] { return static_cast<uint32_t>(dlg.DoModal()); }, kDeadline)));
    EXPECT_EQ("", robot.Verdict());
    EXPECT_TRUE(enabledAtDestroy);
    EXPECT_TRUE(IsWindowEnabled(owner));
    EXPECT_FALSE(IsWindow(hwnd));
    // Initialised() is false once the window has been destroyed.
    EXPECT_FALSE(dlg.Initialised());
    DestroyWindow(owner);
}

TEST_F(DlgBase, MessageBoxOnAWorkerThreadWithAnOwnerOnThisThread) {
    HWND owner = CreateWindowExW(0, L"STATIC", L"Main thread owner", WS_POPUP | WS_VISIBLE, 10, 10, 200, 100, nullptr,
                                 nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, owner);
    std::string verdict = "not run";
    bool ownerDisabled = false, ownedByOwner = false, otherThread = false;
    int result = 0;
    CWorkerThread worker;
    // The worker runs its own robot and message box; this thread reads the captured locals only
    // after the worker has been joined.
    ASSERT_TRUE(worker.Start([&]() -> unsigned {
        HWND dlg = nullptr;
        Robot robot;
        robot.WaitDialog(IDC_SKIN_MB_TEXT, &dlg)
            .Step("focus on OK", [&] { return GetFocus() == GetDlgItem(dlg, IDC_SKIN_MB_OK); })
            .Do("inspect and cancel", [&] {
                ownerDisabled = !IsWindowEnabled(owner);
                ownedByOwner = GetWindow(dlg, GW_OWNER) == owner;
                // The owner belongs to the test's thread, not the worker's, so the box's enabling
                // and disabling of it crosses threads.
                otherThread = GetWindowThreadProcessId(owner, nullptr) != GetCurrentThreadId();
                SendMessageW(GetDlgItem(dlg, IDC_SKIN_MB_CANCEL), BM_CLICK, 0, 0);
            });
        result = static_cast<int>(
            robot.Run([&] { return SkinMessageBox(L"From a worker", L"", MB_OKCANCEL | MB_ICONEXCLAMATION, owner); },
                      kDeadline));
        verdict = robot.Verdict();
        return 0;
    }));
    // The owner's thread keeps answering (the worker enables and disables
    // its window) until the worker ends.
    DWORD start = GetTickCount();
    bool joined = false;
    while (!joined && GetTickCount() - start < 20000) {
        HANDLE h = worker.Handle();
        MsgWaitForMultipleObjects(1, &h, FALSE, 200, QS_ALLINPUT);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        // With a zero timeout, Join only checks; the loop ends once the worker has finished.
        joined = worker.Join(0, nullptr);
    }
    ASSERT_TRUE(joined);
    EXPECT_EQ("", verdict);
    EXPECT_EQ(IDCANCEL, result);
    EXPECT_TRUE(ownerDisabled);
    EXPECT_TRUE(ownedByOwner);
    EXPECT_TRUE(otherThread);
    EXPECT_TRUE(IsWindowEnabled(owner));
    DestroyWindow(owner);
}

TEST_F(DlgBase, WorkerThreadJoinsWithItsResultOrRunsDetached) {
    CWorkerThread worker;
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(worker.Start([go]() -> unsigned {
        WaitForSingleObject(go, 10000);
        return 42;
    }));
    EXPECT_TRUE(worker.Joinable());
    // A second Start is refused while a thread is still joinable.
    EXPECT_FALSE(worker.Start([] { return 0u; })) << "one thread at a time";
    unsigned result = 0;
    // With a zero timeout, Join returns false while the thread still waits on go.
    EXPECT_FALSE(worker.Join(0, &result)) << "still waiting";
    SetEvent(go);
    // Join with no arguments waits for the thread and returns its result.
    EXPECT_EQ(42u, worker.Join());
    EXPECT_FALSE(worker.Joinable());
    // A detached thread runs on by itself.
    volatile LONG ran = 0;
    ASSERT_TRUE(worker.Start([&ran]() -> unsigned {
        InterlockedExchange(&ran, 1);
        return 0;
    }));
    // After Detach the object is no longer joinable and the thread runs on; ran is polled for up
    // to 5 seconds.
    worker.Detach();
    EXPECT_FALSE(worker.Joinable());
    for (DWORD start = GetTickCount(); ran == 0 && GetTickCount() - start < 5000;) {
        SwitchToThread();
    }
    EXPECT_EQ(1, ran);
    CloseHandle(go);
}

// ---- Hide-at-start ----

TEST_F(DlgBase, HideAtStartSwallowsTheFirstTwoShowings) {
    // HideAtStartLeft counts down the two swallowed showings for the whole process, so the
    // assertion fails if an earlier dialog has used any of them.
    ASSERT_EQ(2, CSkinDialog::HideAtStartLeft()) << "the only hide-at-start dialog of the process";
    TestDialog dlg(IDD_TEST_VISIBLE, nullptr);
    dlg.SetHideAtStart(true);
    bool hiddenAtStart = false, shownLater = false;
    Robot robot;
    // The step waits until the window exists and both showings are used up; the 30 ms waits give
    // any pending show time to take effect.
    robot.Step("both showings swallowed",
               [&] { return dlg.Handle() != nullptr && CSkinDialog::HideAtStartLeft() == 0; })
        .WaitMs(30)
        .Do("show", [&] {
            hiddenAtStart = !IsWindowVisible(dlg.Handle());
            // A showing after the two swallowed ones must work normally.
            ShowWindow(dlg.Handle(), SW_SHOWNORMAL);
        })
        .WaitMs(30)
        .Do("end", [&] {
            shownLater = IsWindowVisible(dlg.Handle()) != FALSE;
            PostMessageW(dlg.Handle(), WM_COMMAND, IDCANCEL, 0);
        });
    EXPECT_EQ(IDCANCEL, static_cast<int>(robot.Run([&] { return static_cast<uint32_t>(dlg.DoModal()); }, kDeadline)));
    EXPECT_EQ("", robot.Verdict());
    EXPECT_TRUE(hiddenAtStart);
    EXPECT_TRUE(shownLater);
}

// ---- The button ----

TEST_F(DlgBase, ButtonCountdownShowsTheValueAndStopsAtOne) {
    TestDialog dlg(IDD_TEST_DIALOG, nullptr);
    dlg.onInit = [](TestDialog& d) {
        d.button.SetText(L"Go");
        // Started with 4. The run waits until CountdownValue reaches 1, then 100 ms more, to see
        // that it stays there.
        d.button.StartCountdown(4, 20);
    };
    HWND hwnd = nullptr;
    std::wstring text;
    LONG_PTR style = 0;
    Robot robot;
    robot.WaitDialog(IDC_TEST_LABEL, &hwnd)
        .Step("count down", [&] { return dlg.button.CountdownValue() == 1; })
        .WaitMs(100)
        .Do("read", [&] {
            text = uirobot::WindowTextOf(dlg.button.Handle());
            style = GetWindowLongPtrW(dlg.button.Handle(), GWL_STYLE);
            PostMessageW(hwnd, WM_CLOSE, 0, 0);
        });
    EXPECT_EQ(IDCANCEL, static_cast<int>(robot.Run([&] { return static_cast<uint32_t>(dlg.DoModal()); }, kDeadline)));
    EXPECT_EQ("", robot.Verdict());
    // After the countdown the text reads "Go(2)", and the button is owner-drawn.
    EXPECT_EQ(L"Go(2)", text);
    EXPECT_EQ(BS_OWNERDRAW, style & BS_TYPEMASK);
    EXPECT_EQ(1, dlg.button.CountdownValue());
    EXPECT_EQ(nullptr, dlg.button.Handle());
}

// The button's looks, drawn through the reflected WM_DRAWITEM into a
// bitmap: the plain face with its outline, the focus and hot pens, the
// disabled text, the pressed offset, and the state bitmaps with their hot
// frame.
struct Drawn {
    int w = 0, h = 0;
    std::vector<COLORREF> px;
    // Pixels are stored row by row, so (x, y) sits at y * w + x.
    COLORREF At(int x, int y) const { return px[static_cast<size_t>(y) * w + x]; }
    bool Has(COLORREF c) const {
        for (COLORREF p : px) {
            if (p == c) {
                return true;
            }
        }
        return false;
    }
    // The leftmost column with a dark pixel (text), or -1.
    int FirstDarkColumn() const {
        for (int x = 0; x < w; x++) {
            for (int y = 0; y < h; y++) {
                COLORREF p = At(x, y);
                // Dark means every channel is below 100, which singles out the black text from the
                // gray background, the white face and the outline (187,190,197).
                if (GetRValue(p) < 100 && GetGValue(p) < 100 && GetBValue(p) < 100) {
                    return x;
                }
            }
        }
        return -1;
    }
};

Drawn DrawButton(HWND dialog, CSkinButton& button, UINT state) {
    DRAWITEMSTRUCT item = {};
    item.CtlType = ODT_BUTTON;
    item.CtlID = static_cast<UINT>(GetDlgCtrlID(button.Handle()));
    item.itemAction = ODA_DRAWENTIRE;
    item.itemState = state;
    item.hwndItem = button.Handle();
    GetClientRect(item.hwndItem, &item.rcItem);
    HDC screen = GetDC(nullptr);
    item.hDC = CreateCompatibleDC(screen);
    HBITMAP canvas = CreateCompatibleBitmap(screen, item.rcItem.right, item.rcItem.bottom);
    ReleaseDC(nullptr, screen);
    HGDIOBJ old = SelectObject(item.hDC, canvas);
    // The canvas is filled gray first, so any pixel the button leaves unpainted stays gray.
    FillRect(item.hDC, &item.rcItem, static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH)));
    // Sent to the dialog, which reflects it to the button. Each pixel is copied out with GetPixel
    // before the bitmap is freed.
    SendMessageW(dialog, WM_DRAWITEM, item.CtlID, reinterpret_cast<LPARAM>(&item));
    Drawn out;
    out.w = item.rcItem.right;
    out.h = item.rcItem.bottom;
    for (int y = 0; y < out.h; y++) {
        for (int x = 0; x < out.w; x++) {
            out.px.push_back(GetPixel(item.hDC, x, y));
        }
    }
    SelectObject(item.hDC, old);
    DeleteObject(canvas);
    DeleteDC(item.hDC);
    return out;
}

TEST_F(DlgBase, ButtonLooks) {
    TestDialog dlg(IDD_TEST_DIALOG, nullptr);
    dlg.onInit = [](TestDialog& d) {
        d.button.SetText(L"Press");
        d.SetLanguage(2);
    };
    ASSERT_TRUE(dlg.Create());
    HWND hwnd = dlg.Handle();
    CSkinButton& b = dlg.button;

    Drawn plain = DrawButton(hwnd, b, 0);
    ASSERT_GT(plain.w, 20);
    EXPECT_EQ(RGB(187, 190, 197), plain.At(plain.w / 2, 0)) << "outline";
    EXPECT_EQ(RGB(255, 255, 255), plain.At(plain.w / 2, 4)) << "white face";
    EXPECT_GT(plain.FirstDarkColumn(), 0) << "black text on the face";
    EXPECT_FALSE(plain.Has(RGB(153, 198, 252)));
    EXPECT_FALSE(plain.Has(RGB(250, 196, 88)));

    Drawn focused = DrawButton(hwnd, b, ODS_FOCUS);
    EXPECT_TRUE(focused.Has(RGB(153, 198, 252))) << "blue focus pens";

    Drawn pressed = DrawButton(hwnd, b, ODS_SELECTED);
    // Pressing moves the text one column to the right.
    EXPECT_EQ(plain.FirstDarkColumn() + 1, pressed.FirstDarkColumn()) << "text moves while pressed";

    Drawn disabled = DrawButton(hwnd, b, ODS_DISABLED);
    EXPECT_EQ(-1, disabled.FirstDarkColumn()) << "the disabled look has no black text";
    // The disabled text is drawn in one of these two system grays.
    EXPECT_TRUE(disabled.Has(GetSysColor(COLOR_3DSHADOW)) || disabled.Has(GetSysColor(COLOR_GRAYTEXT)));

    // WM_MOUSEHOVER and WM_MOUSELEAVE set and clear the hot state without moving the pointer.
    SendMessageW(b.Handle(), WM_MOUSEHOVER, 0, 0);
    EXPECT_TRUE(b.Hot());
    Drawn hot = DrawButton(hwnd, b, 0);
    EXPECT_TRUE(hot.Has(RGB(250, 196, 88))) << "orange hot pens";
    EXPECT_TRUE(hot.Has(RGB(229, 151, 0)));
    SendMessageW(b.Handle(), WM_MOUSELEAVE, 0, 0);
    EXPECT_FALSE(b.Hot());

    // State bitmaps: the caption's close images stand in for a program's.
    b.SetStateBitmaps(IDB_SKIN_CLOSE, IDB_SKIN_CLOSE_HOVER, 0, RGB(10, 20, 30), RGB(40, 50, 60));
    // The normal image's 0xEEF0F4 and the hover image's 0xDE483C are the colours CaptionProblems
    // looks for; only the normal one may appear here.
    Drawn normalBitmap = DrawButton(hwnd, b, 0);
    EXPECT_TRUE(normalBitmap.Has(RGB(238, 240, 244)));
    EXPECT_FALSE(normalBitmap.Has(RGB(222, 72, 60)));
    SendMessageW(b.Handle(), WM_MOUSEHOVER, 0, 0);
    Drawn hotBitmap = DrawButton(hwnd, b, 0);
    EXPECT_TRUE(hotBitmap.Has(RGB(222, 72, 60)));
    // When hot, the bitmap look gets a frame whose top-left pixel is (175,222,248).
    EXPECT_EQ(RGB(175, 222, 248), hotBitmap.At(0, 0)) << "the hot frame";
    dlg.EndDialog(0);
}

// ---- Screenshots ----

TEST_F(DlgBase, ScreenshotsOfTheMessageBoxInThreeLanguages) {
    // Indexed by language number, 1 to 3; index 0 is unused.
    const char* names[4] = {"", "zh-CN", "en", "zh-TW"};
    for (uint8_t lang = 1; lang <= 3; lang++) {
        SCOPED_TRACE(names[lang]);
        SetSkinTexts(Texts(lang));
        HWND dlg = nullptr;
        // Results start as "not captured", so a failed capture fails the checks instead of passing
        // them empty.
        std::string problems = "not captured", bands, caption;
        std::wstring title, yes;
        Robot robot;
        // The window gets 50 ms after it appears before the capture.
        robot.WaitDialog(IDC_SKIN_MB_TEXT, &dlg).WaitMs(50).Do("capture", [&] {
            uishot::Image img;
            if (uishot::Capture(dlg, &img)) {
                SaveShot(img, std::string("skin_message_box_") + names[lang]);
                problems = uishot::CheckDialog(dlg, img);
                bands = BandProblems(img);
                caption = CaptionProblems(dlg, img, false);
            }
            title = uirobot::WindowTextOf(dlg);
            yes = uirobot::ControlText(dlg, IDC_SKIN_MB_YES);
            PostMessageW(dlg, WM_CLOSE, 0, 0);
        });
        robot.Run([&] { return SkinMessageBox(MessageText(lang), nullptr, MB_YESNO | MB_ICONQUESTION); }, kDeadline);
        EXPECT_EQ("", robot.Verdict());
        EXPECT_EQ("", problems);
        EXPECT_EQ("", bands);
        EXPECT_EQ("", caption);
        // The caption and the Yes button must show the texts of the table set for this language.
        EXPECT_EQ(Texts(lang).caption, title);
        EXPECT_EQ(Texts(lang).yes, yes);
    }
}

TEST_F(DlgBase, ScreenshotsOfASkinnedDialogInThreeLanguages) {
    const char* names[4] = {"", "zh-CN", "en", "zh-TW"};
    const wchar_t* labels[4] = {L"", L"请插入Velmo", L"Please plug in the key", L"請插入Velmo"};
    for (uint8_t lang = 1; lang <= 3; lang++) {
        SCOPED_TRACE(names[lang]);
        TestDialog dlg(IDD_TEST_DIALOG, nullptr);
        dlg.SetCaptionText(Texts(lang).caption);
        dlg.onInit = [&](TestDialog& d) {
            SetDlgItemTextW(d.Handle(), IDC_TEST_LABEL, labels[lang]);
            SetDlgItemTextW(d.Handle(), IDC_TEST_LABEL2, Texts(lang).caption.c_str());
            d.button.SetText(Texts(lang).ok);
            // The logo as background bitmap must show its colour in the rectangle
            // (140,10)-(268,42), to the right of the caption's own logo.
            d.SetBackgroundBitmap(IDB_SKIN_LOGO);
            d.SetLanguage(lang);
        };
        HWND hwnd = nullptr;
        std::string problems = "not captured", bands, caption, hover = "not captured";
        bool background = false;
        Robot robot;
        robot.WaitDialog(IDC_TEST_LABEL, &hwnd)
            .WaitMs(50)
            .Do("capture", [&] {
                uishot::Image img;
                if (uishot::Capture(hwnd, &img)) {
                    SaveShot(img, std::string("skin_dialog_") + names[lang]);
                    problems = uishot::CheckDialog(hwnd, img);
                    bands = BandProblems(img);
                    caption = CaptionProblems(hwnd, img, false);
                    RECT picture = {140, 10, 268, 42};
                    background = uishot::HasColour(img, 0x1860AA, picture);
                }
                // The pointer over the close box turns it to its hover look.
                POINT p = CloseBoxCentre(hwnd);
                // A non-client move at the close box's centre switches it to its hover look, which
                // the second capture must show.
                SendMessageW(hwnd, WM_NCMOUSEMOVE, HTCAPTION, MAKELPARAM(p.x, p.y));
                if (uishot::Capture(hwnd, &img)) {
                    hover = CaptionProblems(hwnd, img, true);
                }
                PostMessageW(hwnd, WM_CLOSE, 0, 0);
            });
        robot.Run([&] { return static_cast<uint32_t>(dlg.DoModal()); }, kDeadline);
        EXPECT_EQ("", robot.Verdict());
        EXPECT_EQ("", problems);
        EXPECT_EQ("", bands);
        EXPECT_EQ("", caption);
        EXPECT_EQ("", hover);
        EXPECT_TRUE(background);
    }
}

}  // namespace
