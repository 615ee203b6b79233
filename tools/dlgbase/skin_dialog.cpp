/*
 * Draws a borderless, rounded, white dialog with its own caption strip, logo, optional background
 * bitmap and close box in place of the system frame. Background and caption are painted from
 * WM_ERASEBKGND onto the client DC. The caption alone is repainted through the window DC after
 * non-client painting, activation, moves, notifications and pointer moves across the close box.
 * WM_NCHITTEST turns the top strip into a caption, so the window can be dragged there, and
 * WM_NCLBUTTONDOWN then finds the close box inside that strip. Fonts are made lazily, dropped in
 * OnDestroy and rebuilt by the next MakeFonts call.
 */
#include <windows.h>

#include "extui/skin_bands.h"
#include "tools/dlgbase/skin.h"

namespace {

const COLORREF kOutline = RGB(187, 190, 197);
const int kCaptionHeight = 40;
// WM_HELPINFO (F1), which the mingw headers leave out.
const UINT kHelpInfo = 0x0053;

// Showings of the process that a hide-at-start dialog swallows.
volatile LONG g_hideAtStartLeft = 2;

// Returns null when the resource is missing; DrawBitmap then draws nothing, so a missing skin
// image leaves a gap instead of failing.
HBITMAP LoadSkinBitmap(UINT id) {
    return static_cast<HBITMAP>(
        LoadImageW(DlgResourceModule(), MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
}

// Draws bitmap at (x, y), stretched to w x h (0: its own size); with
// transparent, its white pixels are left out.
void DrawBitmap(HDC dc, HBITMAP bitmap, int x, int y, int w, int h, bool transparent) {
    if (bitmap == nullptr) {
        return;
    }
    BITMAP info;
    if (GetObjectW(bitmap, sizeof(info), &info) == 0) {
        return;
    }
    // Zero or negative sizes fall back to the bitmap's own size, as in the logo call with 0, 0.
    if (w <= 0 || h <= 0) {
        w = info.bmWidth;
        h = info.bmHeight;
    }
    CMemoryDC mem(dc);
    CSelectObject select(mem.Get(), bitmap);
    if (transparent) {
        TransparentBlt(dc, x, y, w, h, mem.Get(), 0, 0, info.bmWidth, info.bmHeight, RGB(255, 255, 255));
    } else {
        SetStretchBltMode(dc, COLORONCOLOR);
        StretchBlt(dc, x, y, w, h, mem.Get(), 0, 0, info.bmWidth, info.bmHeight, SRCCOPY);
    }
}

// Returning TRUE keeps EnumChildWindows going over every descendant; FALSE as the last argument
// means no immediate redraw, which SetLanguage covers by invalidating the dialog.
BOOL CALLBACK SetFontOnChild(HWND child, LPARAM font) {
    SendMessageW(child, WM_SETFONT, static_cast<WPARAM>(font), FALSE);
    return TRUE;
}

HFONT MakeFont(int height, int width, BYTE charset, const wchar_t* face) {
    return CreateFontW(height, width, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, charset, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, face);
}

POINT ClientPointOf(HWND hwnd, LPARAM screenPoint) {
    // The coordinates go through short so that a point on a monitor left of or above the primary
    // one keeps its negative value.
    POINT p = {static_cast<short>(LOWORD(screenPoint)), static_cast<short>(HIWORD(screenPoint))};
    ScreenToClient(hwnd, &p);
    return p;
}

}  // namespace

// Fonts and the close, hover and logo bitmaps exist before any window does, so painting can use
// them from the first message.
CSkinDialog::CSkinDialog(UINT templateId, HWND parent) : CDialog(templateId, parent) {
    MakeFonts();
    m_close.Reset(LoadSkinBitmap(IDB_SKIN_CLOSE));
    m_closeHover.Reset(LoadSkinBitmap(IDB_SKIN_CLOSE_HOVER));
    m_logo.Reset(LoadSkinBitmap(IDB_SKIN_LOGO));
}

// Only missing fonts are made, so a call from OnInitDialog or ApplyFont after OnDestroy reset them
// rebuilds just those.
void CSkinDialog::MakeFonts() {
    if (!m_captionFont) {
        m_captionFont.Reset(MakeFont(15, 6, DEFAULT_CHARSET, L"Tahoma"));
    }
    if (!m_chineseFont) {
        // The face is SimSun's own name, "宋体".
        m_chineseFont.Reset(MakeFont(13, 0, GB2312_CHARSET, L"\x5B8B\x4F53"));
    }
    if (!m_textFont) {
        m_textFont.Reset(MakeFont(13, 0, DEFAULT_CHARSET, L"Tahoma"));
    }
}

long CSkinDialog::HideAtStartLeft() {
    return g_hideAtStartLeft;
}

// The box is 22 by 22 pixels, 40 from the right and 10 from the top; for a client width of 300 it
// is {260, 10, 282, 32}. Without a window the client rect stays zero and the box lies at negative
// x.
RECT CSkinDialog::CloseBoxRect() const {
    RECT rc = {0, 0, 0, 0};
    if (Handle() != nullptr) {
        GetClientRect(Handle(), &rc);
    }
    RECT box = {rc.right - 40, 10, rc.right - 40 + 22, 10 + 22};
    return box;
}

void CSkinDialog::SetBackgroundBitmap(UINT id) {
    m_backgroundId = id;
    // IDB_SKIN_NONE clears the bitmap, and PaintCaption then skips drawing it because it checks
    // the id.
    m_background.Reset(id == IDB_SKIN_NONE ? nullptr : LoadSkinBitmap(id));
    if (Handle() != nullptr) {
        InvalidateRect(Handle(), nullptr, TRUE);
    }
}

void CSkinDialog::SetLanguage(int language) {
    // Clamped to 1..3: 0 becomes 1 and 7 becomes 3.
    m_language = language < 1 ? 1 : language > 3 ? 3 : language;
    ApplyFont();
    if (Handle() != nullptr) {
        InvalidateRect(Handle(), nullptr, TRUE);
    }
}

void CSkinDialog::ApplyFont() {
    MakeFonts();
    if (Handle() != nullptr) {
        EnumChildWindows(Handle(), &SetFontOnChild, reinterpret_cast<LPARAM>(TextFont()));
    }
}

BOOL CSkinDialog::OnInitDialog() {
    CDialog::OnInitDialog();
    MakeFonts();
    // With no caption set, the parent's title of up to 511 characters is borrowed; a failed read
    // gives an empty caption.
    if (m_caption.empty() && Parent() != nullptr) {
        wchar_t text[512];
        int n = GetWindowTextW(Parent(), text, 512);
        m_caption.assign(text, n > 0 ? n : 0);
    }
    SetWindowTextW(Handle(), m_caption.c_str());
    m_initialised = true;
    return TRUE;
}

void CSkinDialog::OnDestroy() {
    CDialog::OnDestroy();
    m_captionFont.Reset();
    m_chineseFont.Reset();
    m_textFont.Reset();
    m_initialised = false;
}

bool CSkinDialog::PreTranslateMessage(MSG* msg) {
    // Enter sends the focused child's id to the dialog as a command, as a click would. The key is
    // swallowed even when focus is outside the dialog, so the dialog manager's default-button
    // handling never sees it.
    if (msg->message == WM_KEYDOWN && msg->wParam == VK_RETURN) {
        HWND focus = GetFocus();
        if (focus != nullptr && IsChild(Handle(), focus)) {
            SendMessageW(Handle(), WM_COMMAND, static_cast<WPARAM>(GetDlgCtrlID(focus)),
                         reinterpret_cast<LPARAM>(focus));
        }
        return true;
    }
    // Escape is swallowed unless m_escAllowed is set, so by default it cannot cancel the dialog.
    if (msg->message == WM_KEYDOWN && msg->wParam == VK_ESCAPE && !m_escAllowed) {
        return true;
    }
    return CDialog::PreTranslateMessage(msg);
}

void CSkinDialog::PaintBackground(HDC dc) {
    RECT rc;
    GetClientRect(Handle(), &rc);
    const int t = rc.top;
    const int b = rc.bottom;
    {
        CGdiObject<HPEN> pen(CreatePen(PS_INSIDEFRAME, 3, kOutline));
        CSelectObject selectPen(dc, pen.Get());
        CSelectObject selectBrush(dc, GetStockObject(WHITE_BRUSH));
        // The rectangle reaches one pixel past each edge, and the inside-frame pen keeps its
        // 3-pixel stroke within it.
        RoundRect(dc, rc.left - 1, t - 1, rc.right + 1, b + 1, 12, 12);
    }
    const int x1 = rc.left + 2;
    const int x2 = rc.right - 3;
    // From the top down: title gradients, a light grey strip at 31..40, a one-pixel outline line
    // at 41, then a white body from 42 down to 82 above the bottom, followed by the foot gradients
    // and a rounded strip over the last 40 pixels. For a client height of 200, the body spans
    // 42..118.
    SkinPaintTitleGrades(dc, x1, x2, t);
    SkinFillBand(dc, x1, t + 31, x2, t + 40, RGB(244, 244, 244));
    SkinFillBand(dc, x1, t + 41, x2, t + 42, kOutline);
    SkinFillBand(dc, x1, t + 42, x2, b - 82, RGB(255, 255, 255));
    SkinPaintFootGrades(dc, x1, x2, b);
    SkinFillRoundBand(dc, x1, b - 40, x2, b - 3, RGB(241, 245, 241));
}

void CSkinDialog::PaintCaption(HDC dc) {
    RECT rc;
    GetClientRect(Handle(), &rc);
    RECT box = CloseBoxRect();
    DrawBitmap(dc, m_closeHot ? m_closeHover.Get() : m_close.Get(), box.left, box.top, 22, 22, false);
    DrawBitmap(dc, m_logo.Get(), rc.left + 10, 3, 0, 0, true);
    if (m_backgroundId != IDB_SKIN_NONE) {
        DrawBitmap(dc, m_background.Get(), rc.left + 140, rc.top + 10, 0, 0, true);
    }
}

// Drawing goes through the window DC, so this can run outside WM_PAINT; it is skipped while the
// window is hidden.
void CSkinDialog::PaintCaption() {
    if (Handle() == nullptr || !IsWindowVisible(Handle())) {
        return;
    }
    CWindowDC dc(Handle());
    if (dc.Get() != nullptr) {
        PaintCaption(dc.Get());
    }
}

bool CSkinDialog::OnMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) {
    switch (msg) {
    case WM_SIZE: {
        RECT wr;
        GetWindowRect(Handle(), &wr);
        // The region is one pixel larger than the window each way because CreateRoundRectRgn
        // leaves out the right and bottom edges.
        HRGN region = CreateRoundRectRgn(0, 0, wr.right - wr.left + 1, wr.bottom - wr.top + 1, 12, 12);
        // On success the system owns the region, so it is deleted here only on failure.
        if (SetWindowRgn(Handle(), region, TRUE) == 0) {
            DeleteObject(region);
        }
        return false;
    }
    case WM_NCHITTEST: {
        POINT p = ClientPointOf(Handle(), lp);
        RECT rc;
        GetClientRect(Handle(), &rc);
        // The top 40 client pixels answer HTCAPTION. Dragging there moves the window, and clicks
        // there arrive as non-client messages, which is how the close box inside that strip is
        // reached.
        if (p.y >= rc.top && p.y < rc.top + kCaptionHeight && p.x >= rc.left && p.x < rc.right) {
            *result = HTCAPTION;
            return true;
        }
        return false;
    }
    // All client painting happens here; returning TRUE tells the system the background is done.
    case WM_ERASEBKGND:
        PaintBackground(reinterpret_cast<HDC>(wp));
        PaintCaption(reinterpret_cast<HDC>(wp));
        *result = TRUE;
        return true;
    // F1 help requests stop here and are not passed on.
    case kHelpInfo:
        *result = TRUE;
        return true;
    case WM_NCLBUTTONDOWN: {
        POINT p = ClientPointOf(Handle(), lp);
        RECT box = CloseBoxRect();
        // lp carries screen coordinates; they are made client-relative before the test against the
        // box.
        if (!PtInRect(&box, p)) {
            return false;
        }
        // A blocked close box takes the click as well: passed on, it would
        // start moving the window.
        if (!m_closeBlocked) {
            SendMessageW(Handle(), WM_CLOSE, 0, 0);
        }
        *result = 0;
        return true;
    }
    case WM_NCMOUSEMOVE: {
        POINT p = ClientPointOf(Handle(), lp);
        RECT box = CloseBoxRect();
        bool hot = PtInRect(&box, p) != FALSE;
        // Repaints only when the pointer crosses the box edge, swapping the normal and hover close
        // images.
        if (hot != m_closeHot) {
            m_closeHot = hot;
            PaintCaption();
        }
        return false;
    }
    case WM_NCPAINT:
        // The counter is shared by every dialog in the process, so across all hide-at-start
        // dialogs at most two non-client paints hide the window; later ones paint normally.
        if (m_hideAtStart && g_hideAtStartLeft > 0) {
            InterlockedDecrement(&g_hideAtStartLeft);
            ShowWindow(Handle(), SW_HIDE);
            *result = 0;
            return true;
        }
        *result = Default(msg, wp, lp);
        PaintCaption();
        return true;
    case WM_NCACTIVATE:
        *result = Default(msg, wp, lp);
        PaintCaption();
        return true;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        // BeginPaint and EndPaint only validate the update region, since the client was already
        // drawn in WM_ERASEBKGND; without them WM_PAINT would keep arriving.
        BeginPaint(Handle(), &ps);
        EndPaint(Handle(), &ps);
        PaintCaption();
        *result = 0;
        return true;
    }
    case WM_MOVE:
        PaintCaption();
        return false;
    case WM_NOTIFY:
        PaintCaption();
        return CDialog::OnMessage(msg, wp, lp, result);
    // Static and button controls draw with a transparent background and a null brush, so the
    // skin's bands show behind their text.
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
        SetBkMode(reinterpret_cast<HDC>(wp), TRANSPARENT);
        *result = reinterpret_cast<LRESULT>(GetStockObject(NULL_BRUSH));
        return true;
    case WM_CTLCOLORDLG:
        *result = reinterpret_cast<LRESULT>(GetStockObject(WHITE_BRUSH));
        return true;
    default:
        return CDialog::OnMessage(msg, wp, lp, result);
    }
}
