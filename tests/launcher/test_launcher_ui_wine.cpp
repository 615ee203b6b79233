// The launcher's progress bar and tip label under Wine (a display from the
// runner), on one thread: a small modeless dialog of the test holds both
// controls; the bar is captured and probed pixel by pixel (solid colours
// are exact in Wine's GDI; text only by its dark pixels, since fonts are
// substituted), and the label is followed through its messages.
#include <gtest/gtest.h>

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/extui/screenshot.h"
#include "tests/launcher/launcher_ui_test_res.h"
#include "tools/dlgbase/dialog.h"
#include "tools/launcher/progress_ctrl.h"
#include "tools/launcher/skin_label.h"

namespace {

// The filled part's size in pixels, inside the edges the paint leaves.
const int kBarWidth = 200;
const int kBarHeight = 20;
const uint32_t kWhite = 0xFFFFFF;
const uint32_t kBorder = 0x3C7FB1;  // RGB(60, 127, 177)

// The colours the launcher gives its bar.
const COLORREF kLauncherColours[4] = {RGB(240, 253, 253), RGB(67, 141, 206), RGB(67, 141, 206),
                                      RGB(240, 253, 253)};

uint32_t Pixel(COLORREF c) {
    return (static_cast<uint32_t>(GetRValue(c)) << 16) | (GetGValue(c) << 8) | GetBValue(c);
}

std::string Hex(uint32_t rgb) {
    char text[16];
    snprintf(text, sizeof(text), "%06X", static_cast<unsigned>(rgb));
    return text;
}

// The rows (or columns) of one band as the bar's gradient defines them:
// the start colour first, then each channel moves by
// (remaining / 2 + target - current) / remaining, so the last one is the
// end colour.
void AppendExpectedBand(std::vector<uint32_t>* out, int count, COLORREF start, COLORREF end) {
    int c[3] = {GetRValue(start), GetGValue(start), GetBValue(start)};
    const int t[3] = {GetRValue(end), GetGValue(end), GetBValue(end)};
    for (int i = 0; i < count; i++) {
        for (int k = 0; i > 0 && k < 3; k++) {
            const int remaining = count - i;
            c[k] += (remaining / 2 + t[k] - c[k]) / remaining;
        }
        out->push_back((static_cast<uint32_t>(c[0]) << 16) | (c[1] << 8) | c[2]);
    }
}

// The label, with the messages the test follows counted.
class CountingLabel : public CSkinLabel {
public:
    int paints = 0;
    int hides = 0;
    int shows = 0;

protected:
    LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override {
        if (msg == WM_PAINT) {
            paints++;
        } else if (msg == WM_WINDOWPOSCHANGED) {
            const WINDOWPOS* pos = reinterpret_cast<const WINDOWPOS*>(lp);
            hides += (pos->flags & SWP_HIDEWINDOW) != 0 ? 1 : 0;
            shows += (pos->flags & SWP_SHOWWINDOW) != 0 ? 1 : 0;
        }
        return CSkinLabel::WindowProc(msg, wp, lp);
    }
};

class ControlsDialog : public CDialog {
public:
    ControlsDialog() : CDialog(IDD_LAUNCHER_UI_TEST, nullptr) {}
    CProgressCtrlEx bar;
    CountingLabel label;
    bool bound = false;

protected:
    BOOL OnInitDialog() override {
        bound = bar.SubclassDlgItem(IDC_TEST_PROGRESS, Handle()) && label.SubclassDlgItem(IDC_TEST_TIP, Handle());
        // The bar's client area is the filled part plus the system edges
        // the paint leaves on every side.
        const int ex = GetSystemMetrics(SM_CXEDGE), ey = GetSystemMetrics(SM_CYEDGE);
        SetWindowPos(Handle(), nullptr, 40, 40, kBarWidth + 2 * ex + 40, 130, SWP_NOZORDER | SWP_NOACTIVATE);
        MoveWindow(bar.Handle(), 10, 10, kBarWidth + 2 * ex, kBarHeight + 2 * ey, FALSE);
        MoveWindow(label.Handle(), 10, 60, kBarWidth, 40, FALSE);
        return TRUE;
    }
};

// Every pending message of the thread, paints included.
void Pump() {
    MSG msg;
    for (int i = 0; i < 10000 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); i++) {
        if (!PreTranslateForDialogs(&msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
}

void SaveShot(const uishot::Image& img, const char* name) {
    std::string n(name);
    uishot::SaveBmp(img, uishot::ScreenshotFolder() + std::wstring(n.begin(), n.end()) + L".bmp");
}

std::wstring TextOf(HWND hwnd) {
    wchar_t text[256] = {};
    GetWindowTextW(hwnd, text, 256);
    return text;
}

bool IsDark(uint32_t p) {
    return ((p >> 16) & 0xFF) < 150 && ((p >> 8) & 0xFF) < 150 && (p & 0xFF) < 150;
}

class LauncherControls : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dlg.Create());
        ASSERT_TRUE(dlg.bound);
        ShowWindow(dlg.Handle(), SW_SHOWNA);
        UpdateWindow(dlg.Handle());
        Pump();
        ex = GetSystemMetrics(SM_CXEDGE);
        ey = GetSystemMetrics(SM_CYEDGE);
        RECT client;
        GetClientRect(dlg.bar.Handle(), &client);
        ASSERT_EQ(kBarWidth + 2 * ex, client.right);
        ASSERT_EQ(kBarHeight + 2 * ey, client.bottom);
    }
    void TearDown() override {
        dlg.EndDialog(0);
        Pump();
    }

    // The bar as it paints itself (erase and paint), saved under name.
    uishot::Image Shoot(const char* name) {
        Pump();
        uishot::Image img;
        EXPECT_TRUE(uishot::Capture(dlg.bar.Handle(), &img));
        EXPECT_EQ(kBarWidth + 2 * ex, img.width);
        EXPECT_EQ(kBarHeight + 2 * ey, img.height);
        SaveShot(img, name);
        return img;
    }
    // A pixel of the filled part (x, y inside the edges).
    static uint32_t Inner(const uishot::Image& img, int x, int y) {
        return img.At(x + GetSystemMetrics(SM_CXEDGE), y + GetSystemMetrics(SM_CYEDGE));
    }

    // The columns of the filled part that hold dark (text) pixels: first
    // and one past the last; {0, 0} when there are none.
    std::pair<int, int> DarkColumns(const uishot::Image& img) {
        int first = -1, last = -1;
        for (int x = 0; x < kBarWidth; x++) {
            for (int y = 0; y < kBarHeight; y++) {
                if (IsDark(Inner(img, x, y))) {
                    first = first < 0 ? x : first;
                    last = x;
                    break;
                }
            }
        }
        return first < 0 ? std::make_pair(0, 0) : std::make_pair(first, last + 1);
    }
    int TextWidth(const wchar_t* text) {
        HDC dc = GetDC(dlg.bar.Handle());
        HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(dlg.bar.Handle(), WM_GETFONT, 0, 0)));
        SIZE size = {};
        GetTextExtentPoint32W(dc, text, lstrlenW(text), &size);
        SelectObject(dc, old);
        ReleaseDC(dlg.bar.Handle(), dc);
        return size.cx;
    }

    ControlsDialog dlg;
    int ex = 2;
    int ey = 2;
};

// The rounded border in its colour around a white inside, and no percentage
// before the first position.
TEST_F(LauncherControls, PlainWhiteBeforeTheFirstPosition) {
    EXPECT_TRUE(dlg.bar.NotStarted());
    uishot::Image img = Shoot("launcher_progress_not_started");
    int other = 0;
    for (int y = 0; y < kBarHeight; y++) {
        for (int x = 0; x < kBarWidth; x++) {
            other += Inner(img, x, y) != kWhite ? 1 : 0;
        }
    }
    EXPECT_EQ(0, other) << "pixels other than white inside the edges";
    const int w = img.width, h = img.height;
    EXPECT_EQ(Hex(kBorder), Hex(img.At(w / 2, 0)));
    EXPECT_EQ(Hex(kBorder), Hex(img.At(w / 2, h - 1)));
    EXPECT_EQ(Hex(kBorder), Hex(img.At(0, h / 2)));
    EXPECT_EQ(Hex(kBorder), Hex(img.At(w - 1, h / 2)));
    // The corners are round: the outline leaves the very corner.
    EXPECT_NE(Hex(kBorder), Hex(img.At(0, 0)));
    EXPECT_NE(Hex(kBorder), Hex(img.At(w - 1, h - 1)));
    // Inside the one-pixel frame the border's fill is white.
    EXPECT_EQ(Hex(kWhite), Hex(img.At(w / 2, 1)));
}

// Positions clamped to the range: filled columns from the left up to the
// share of the position, white after them, the percentage's text as wide
// as the control's font makes it and centred.
TEST_F(LauncherControls, PositionsAreClampedAndFillTheirShare) {
    struct Case {
        int set;
        int pos;
        int filled;
        const wchar_t* text;
        const char* shot;
    };
    const Case cases[] = {
        {150, 100, kBarWidth, L"100%", "launcher_progress_full"},
        {-5, 0, 0, L"0%", "launcher_progress_empty"},
        {37, 37, kBarWidth * 37 / 100, L"37%", "launcher_progress_part"},
    };
    dlg.bar.SetColors(kLauncherColours[0], kLauncherColours[1], kLauncherColours[2], kLauncherColours[3]);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        dlg.bar.SetPos(c.set);
        EXPECT_EQ(c.pos, dlg.bar.GetPos());
        EXPECT_FALSE(dlg.bar.NotStarted());
        uishot::Image img = Shoot(c.shot);
        // The top and bottom rows stay clear of the text.
        int filled[2] = {0, 0};
        int whiteAfter[2] = {0, 0};
        for (int r = 0; r < 2; r++) {
            const int y = r == 0 ? 0 : kBarHeight - 1;
            for (int x = 0; x < kBarWidth; x++) {
                const bool white = Inner(img, x, y) == kWhite;
                if (x < c.filled) {
                    filled[r] += white ? 0 : 1;
                } else {
                    whiteAfter[r] += white ? 1 : 0;
                }
            }
            EXPECT_EQ(c.filled, filled[r]) << "row " << y;
            EXPECT_EQ(kBarWidth - c.filled, whiteAfter[r]) << "row " << y;
        }
        const std::pair<int, int> dark = DarkColumns(img);
        const int width = TextWidth(c.text);
        EXPECT_GE(dark.second - dark.first, width - 4) << "text columns " << dark.first << ".." << dark.second;
        EXPECT_LE(dark.second - dark.first, width + 1) << "text columns " << dark.first << ".." << dark.second;
        EXPECT_LE(abs((dark.first + dark.second) - kBarWidth), 4) << "text not centred";
    }
}

// Mode 1 at 20 rows: 11 rows of the first band and 9 of the second, each
// from its start colour to its end colour; one band over all rows when the
// second is switched off by either of its marker colours.
TEST_F(LauncherControls, TwoBandsSplitElevenToNine) {
    struct Case {
        COLORREF colours[4];
        int firstRows;
        const char* shot;
    };
    const Case cases[] = {
        {{kLauncherColours[0], kLauncherColours[1], kLauncherColours[2], kLauncherColours[3]}, 11,
         "launcher_progress_bands"},
        {{RGB(255, 0, 0), RGB(0, 0, 255), RGB(0, 255, 0), RGB(10, 10, 10)}, 11, "launcher_progress_bands_plain"},
        {{RGB(200, 40, 10), RGB(20, 90, 250), 0xFFFFFFFF, RGB(1, 2, 3)}, 20, "launcher_progress_one_band"},
        {{RGB(200, 40, 10), RGB(20, 90, 250), RGB(1, 2, 3), 0x0FFFFFFF}, 20, "launcher_progress_one_band_end"},
    };
    dlg.bar.SetPos(100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shot);
        dlg.bar.SetColors(c.colours[0], c.colours[1], c.colours[2], c.colours[3]);
        uishot::Image img = Shoot(c.shot);
        std::vector<uint32_t> expected;
        AppendExpectedBand(&expected, c.firstRows, c.colours[0], c.colours[1]);
        if (c.firstRows < kBarHeight) {
            AppendExpectedBand(&expected, kBarHeight - c.firstRows, c.colours[2], c.colours[3]);
        }
        ASSERT_EQ(static_cast<size_t>(kBarHeight), expected.size());
        // The bands' ends are the colours given.
        EXPECT_EQ(Hex(Pixel(c.colours[0])), Hex(expected[0]));
        EXPECT_EQ(Hex(Pixel(c.colours[1])), Hex(expected[c.firstRows - 1]));
        if (c.firstRows < kBarHeight) {
            EXPECT_EQ(Hex(Pixel(c.colours[2])), Hex(expected[c.firstRows]));
            EXPECT_EQ(Hex(Pixel(c.colours[3])), Hex(expected[kBarHeight - 1]));
        }
        // Columns at both ends, away from the centred text: one colour per row.
        for (int x : {2, 10, kBarWidth - 3}) {
            for (int y = 0; y < kBarHeight; y++) {
                EXPECT_EQ(Hex(expected[y]), Hex(Inner(img, x, y))) << "column " << x << " row " << y;
            }
        }
    }
}

// Mode 0: one colour per column over the whole width, from the first start
// colour at the left to the first end colour at the right; a part filled
// keeps the columns' colours of the full bar.
TEST_F(LauncherControls, HorizontalGradientOverTheWholeWidth) {
    dlg.bar.SetColors(RGB(255, 0, 0), RGB(0, 0, 255), RGB(0, 255, 0), RGB(0, 0, 0));
    dlg.bar.SetGradientMode(0);
    std::vector<uint32_t> expected;
    AppendExpectedBand(&expected, kBarWidth, RGB(255, 0, 0), RGB(0, 0, 255));
    dlg.bar.SetPos(100);
    uishot::Image full = Shoot("launcher_progress_columns");
    dlg.bar.SetPos(40);
    uishot::Image part = Shoot("launcher_progress_columns_part");
    const int filled = kBarWidth * 40 / 100;
    for (int y : {0, kBarHeight - 1}) {
        EXPECT_EQ(Hex(0xFF0000), Hex(Inner(full, 0, y)));
        EXPECT_EQ(Hex(0x0000FF), Hex(Inner(full, kBarWidth - 1, y)));
        for (int x = 0; x < kBarWidth; x++) {
            EXPECT_EQ(Hex(expected[x]), Hex(Inner(full, x, y))) << "column " << x << " row " << y;
            EXPECT_EQ(Hex(x < filled ? expected[x] : kWhite), Hex(Inner(part, x, y))) << "column " << x << " row " << y;
        }
    }
}

// SetText repaints the label also when the text does not change: the
// control is hidden and shown again and gets a paint, where setting the
// same window text alone gets none.
TEST_F(LauncherControls, SameTextTwiceStillRepaints) {
    CountingLabel& label = dlg.label;
    label.SetText(L"Checking for updates");
    Pump();
    EXPECT_EQ(L"Checking for updates", TextOf(label.Handle()));

    // What setting the text alone does: no paint (so the check below
    // tells the repaint apart).
    label.paints = label.hides = label.shows = 0;
    SetWindowTextW(label.Handle(), L"Checking for updates");
    Pump();
    const int paintsWithoutHide = label.paints;

    label.paints = label.hides = label.shows = 0;
    label.SetText(L"Checking for updates");
    Pump();
    EXPECT_EQ(1, label.hides);
    EXPECT_EQ(1, label.shows);
    EXPECT_GE(label.paints, 1);
    EXPECT_EQ(0, paintsWithoutHide) << "the window text alone already repaints here";
    EXPECT_TRUE(IsWindowVisible(label.Handle()));

    // The label shows its text on the background colour.
    uishot::Image img;
    ASSERT_TRUE(uishot::Capture(label.Handle(), &img));
    SaveShot(img, "launcher_progress_tip_label");
    RECT all = {0, 0, img.width, img.height};
    EXPECT_GT(uishot::DarkPixels(img, all), 20);
    EXPECT_EQ(Hex(Pixel(GetSysColor(COLOR_BTNFACE))), Hex(img.At(img.width - 2, img.height - 2)));
}

// The parent's WM_CTLCOLORSTATIC for the label comes back from the label:
// its font, the window text colour, a transparent background and a brush
// of the face colour.
TEST_F(LauncherControls, LabelAnswersItsColours) {
    HDC dc = GetDC(dlg.label.Handle());
    SetBkMode(dc, OPAQUE);
    SetTextColor(dc, RGB(1, 2, 3));
    HBRUSH brush = reinterpret_cast<HBRUSH>(SendMessageW(dlg.Handle(), WM_CTLCOLORSTATIC,
                                                         reinterpret_cast<WPARAM>(dc),
                                                         reinterpret_cast<LPARAM>(dlg.label.Handle())));
    EXPECT_EQ(TRANSPARENT, GetBkMode(dc));
    EXPECT_EQ(GetSysColor(COLOR_WINDOWTEXT), GetTextColor(dc));
    HFONT selected = static_cast<HFONT>(GetCurrentObject(dc, OBJ_FONT));
    EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageW(dlg.label.Handle(), WM_GETFONT, 0, 0)), selected);
    ReleaseDC(dlg.label.Handle(), dc);
    LOGBRUSH lb = {};
    ASSERT_NE(nullptr, brush);
    ASSERT_EQ(static_cast<int>(sizeof(lb)), GetObjectW(brush, sizeof(lb), &lb));
    EXPECT_EQ(static_cast<UINT>(BS_SOLID), lb.lbStyle);
    EXPECT_EQ(GetSysColor(COLOR_BTNFACE), lb.lbColor);
    // The bar is not the label: the dialog answers for it as it would.
    HDC barDc = GetDC(dlg.bar.Handle());
    SendMessageW(dlg.Handle(), WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(barDc),
                 reinterpret_cast<LPARAM>(dlg.bar.Handle()));
    EXPECT_EQ(OPAQUE, GetBkMode(barDc));
    ReleaseDC(dlg.bar.Handle(), barDc);
}

// SetFontHeight: the font's height in pixels, and the text drawn with it.
TEST_F(LauncherControls, FontHeightSetsTheTextSize) {
    auto inkRows = [&](int height) {
        dlg.label.SetFontHeight(height);
        dlg.label.SetText(L"HHHH");
        Pump();
        LOGFONTW lf = {};
        HFONT font = reinterpret_cast<HFONT>(SendMessageW(dlg.label.Handle(), WM_GETFONT, 0, 0));
        EXPECT_EQ(static_cast<int>(sizeof(lf)), GetObjectW(font, sizeof(lf), &lf));
        EXPECT_EQ(-height, lf.lfHeight);
        uishot::Image img;
        EXPECT_TRUE(uishot::Capture(dlg.label.Handle(), &img));
        int first = -1, last = -1;
        for (int y = 0; y < img.height; y++) {
            for (int x = 0; x < img.width; x++) {
                if (IsDark(img.At(x, y))) {
                    first = first < 0 ? y : first;
                    last = y;
                    break;
                }
            }
        }
        return first < 0 ? 0 : last - first + 1;
    };
    const int small = inkRows(12);
    const int large = inkRows(28);
    // Capital letters fill about 70 % of the height.
    EXPECT_GE(small, 5);
    EXPECT_LE(small, 12);
    EXPECT_GE(large, small + 8) << small << " rows at 12 px, " << large << " at 28 px";
}

// Hovering: a move inside takes the capture, a move outside or a click
// gives it back.
TEST_F(LauncherControls, HoverTakesAndGivesBackTheCapture) {
    HWND label = dlg.label.Handle();
    SendMessageW(label, WM_MOUSEMOVE, 0, MAKELPARAM(5, 5));
    EXPECT_TRUE(dlg.label.Hovering());
    EXPECT_EQ(label, GetCapture());
    SendMessageW(label, WM_MOUSEMOVE, 0, MAKELPARAM(-3, 5));
    EXPECT_FALSE(dlg.label.Hovering());
    EXPECT_EQ(nullptr, GetCapture());
    SendMessageW(label, WM_MOUSEMOVE, 0, MAKELPARAM(6, 6));
    EXPECT_TRUE(dlg.label.Hovering());
    SendMessageW(label, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(6, 6));
    EXPECT_FALSE(dlg.label.Hovering());
    EXPECT_EQ(nullptr, GetCapture());
}

}  // namespace
