// The skin every dialog of the library paints: white rounded body with a
// grey-blue border, the title band with logo, title image and close box,
// the pale bottom band; and the round buttons and password edits.
#include <windows.h>

#include "extui/fennow_internal.h"
#include "extui/skin_bands.h"

namespace {

// Border grey used for the dialog outline, the line under the title band and each button's outline
// pen.
const COLORREF kBorder = RGB(187, 190, 197);
// White fills the dialog body, and is also the colour TransparentBlt leaves out when DrawBitmap is
// called with transparent set.
const COLORREF kWhite = RGB(255, 255, 255);

// Copies bitmap id unscaled to (x, y); with transparent, white is left out.
void DrawBitmap(HDC dc, int id, int x, int y, bool transparent) {
    // The bitmap is loaded from g_fennowModule on every call and deleted before returning, so
    // nothing is kept between paints.
    HBITMAP bmp = static_cast<HBITMAP>(
        LoadImageW(g_fennowModule, MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
    // A missing resource draws nothing, and the caller is not told.
    if (bmp == nullptr) {
        return;
    }
    // The copy uses the bitmap's stored size, so images are drawn at their pixel size whatever the
    // DPI.
    BITMAP info;
    GetObjectW(bmp, sizeof(info), &info);
    HDC mem = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(mem, bmp);
    if (transparent) {
        TransparentBlt(dc, x, y, info.bmWidth, info.bmHeight, mem, 0, 0, info.bmWidth, info.bmHeight, kWhite);
    } else {
        BitBlt(dc, x, y, info.bmWidth, info.bmHeight, mem, 0, 0, SRCCOPY);
    }
    // The old object goes back into the memory DC before the DC and the bitmap are deleted.
    SelectObject(mem, old);
    DeleteDC(mem);
    DeleteObject(bmp);
}

}  // namespace

// Paints the title band across x1..x2: first the rows from SkinPaintTitleGrades, then a pale strip
// from t+31 to t+41, then a border-coloured row from t+41 to t+42. A negative x1, or an x1 not
// left of x2, picks the default span, which runs from 2 pixels in at the left to 3 in at the right
// and stays inside the 3-pixel outline. A 400-pixel-wide client gets 2..397.
void SkinPaintTitleBand(HWND hwnd, HDC dc, int x1, int x2) {
    RECT rc;
    GetClientRect(hwnd, &rc);
    const int t = rc.top;
    if (x1 < 0 || x1 >= x2) {
        x1 = rc.left + 2;
        x2 = rc.right - 3;
    }
    SkinPaintTitleGrades(dc, x1, x2, t);
    SkinFillBand(dc, x1, t + 31, x2, t + 41, RGB(244, 244, 244));
    SkinFillBand(dc, x1, t + 41, x2, t + 42, kBorder);
}

// Paints the dialog body in this order: outline and white fill, title band, bottom bands. Later
// steps paint over earlier ones, so the order must not change.
void SkinPaintBackground(HWND hwnd, HDC dc) {
    RECT rc;
    GetClientRect(hwnd, &rc);
    const int l = rc.left;
    const int r = rc.right;
    const int b = rc.bottom;
    HPEN pen = CreatePen(PS_SOLID, 3, kBorder);
    HBRUSH white = CreateSolidBrush(kWhite);
    HGDIOBJ oldPen = SelectObject(dc, pen);
    HGDIOBJ oldBrush = SelectObject(dc, white);
    // The 12-pixel corners match the ones SetRoundRegion clips the window to. Starting one pixel
    // above and left of the origin pushes part of the 3-pixel pen's left and top strokes outside
    // the client area.
    RoundRect(dc, l - 1, rc.top - 1, r, b, 12, 12);
    SelectObject(dc, oldPen);
    SelectObject(dc, oldBrush);
    DeleteObject(pen);
    DeleteObject(white);

    // Passing -1, -1 selects SkinPaintTitleBand's default span.
    SkinPaintTitleBand(hwnd, dc, -1, -1);

    const int x1 = l + 2;
    const int x2 = r - 3;
    // The bottom bands are placed from the client bottom. For a 300-pixel-high client, the white
    // rows cover 204..218 and the rounded pale band covers 258..297.
    SkinFillBand(dc, x1, b - 96, x2, b - 82, RGB(255, 255, 255));
    SkinPaintFootGrades(dc, x1, x2, b);
    SkinFillRoundBand(dc, x1, b - 42, x2, b - 3, RGB(241, 245, 241));
}

// The close box is a fixed 16-by-16 square, 10 pixels from the top. A client right edge of 400
// gives {360, 10, 376, 26}.
RECT SkinCloseBoxRect(HWND hwnd) {
    RECT rc;
    GetClientRect(hwnd, &rc);
    RECT box = {rc.right - 40, 10, rc.right - 24, 26};
    return box;
}

// pointer must be in the same client coordinates as closeRect. When it lies inside, the hover
// bitmap is drawn opaque instead of the plain one.
void SkinPaintCloseBox(HWND hwnd, HDC dc, POINT pointer, const RECT& closeRect) {
    bool over = PtInRect(&closeRect, pointer) != FALSE;
    DrawBitmap(dc, over ? IDB_CLOSE_HOVER : IDB_CLOSE, closeRect.left, closeRect.top, false);
}

// Draws the logo at (10, 3) with its white left out, and titleImage opaque at x 140. The close box
// is drawn unless closeOff is set, but its rectangle is returned either way.
RECT SkinPaintTitle(HWND hwnd, HDC dc, int titleImage, POINT pointer, bool closeOff) {
    RECT rc;
    GetClientRect(hwnd, &rc);
    RECT box = SkinCloseBoxRect(hwnd);
    if (!closeOff) {
        SkinPaintCloseBox(hwnd, dc, pointer, box);
    }
    DrawBitmap(dc, IDB_LOGO, rc.left + 10, 3, true);
    DrawBitmap(dc, titleImage, rc.left + 140, rc.top + 10, false);
    return box;
}

// Centres the window's outer size on the SM_CXFULLSCREEN by SM_CYFULLSCREEN area and makes it
// topmost without resizing it. A 400-by-300 window on a 1920-by-1040 area lands at (760, 370). A
// window larger than the area gets a negative origin.
void CenterTopmost(HWND hwnd) {
    RECT wr;
    GetWindowRect(hwnd, &wr);
    int w = wr.right - wr.left;
    int h = wr.bottom - wr.top;
    int x = (GetSystemMetrics(SM_CXFULLSCREEN) - w) / 2;
    int y = (GetSystemMetrics(SM_CYFULLSCREEN) - h) / 2;
    SetWindowPos(hwnd, HWND_TOPMOST, x, y, 0, 0, SWP_NOSIZE);
}

// Clips the window to a rectangle with 12-pixel round corners. Once SetWindowRgn succeeds the
// system owns the region, so the region is deleted here only on failure.
void SetRoundRegion(HWND hwnd) {
    RECT rc;
    GetClientRect(hwnd, &rc);
    HRGN rgn = CreateRoundRectRgn(rc.left, rc.top, rc.right + 1, rc.bottom + 1, 12, 12);
    if (SetWindowRgn(hwnd, rgn, TRUE) == 0) {
        DeleteObject(rgn);
    }
}

// Each axis falls back to 96 when no DC is available or the device reports zero or less.
void GetScreenDpi(HWND hwnd, int* dpiX, int* dpiY) {
    HDC dc = GetDC(hwnd);
    *dpiX = dc != nullptr ? GetDeviceCaps(dc, LOGPIXELSX) : 96;
    *dpiY = dc != nullptr ? GetDeviceCaps(dc, LOGPIXELSY) : 96;
    if (dc != nullptr) {
        ReleaseDC(hwnd, dc);
    }
    if (*dpiX <= 0) {
        *dpiX = 96;
    }
    if (*dpiY <= 0) {
        *dpiY = 96;
    }
}

// Splits text at '\n' and measures each piece with the control's own font, dropping a '\r' that
// comes just before a '\n'. lines counts the pieces, width is the widest piece, and height is the
// tallest single line, not the sum. For example, "ab\r\n\ncd" with len 7 gives 3 lines, and a
// trailing '\n' adds one more empty line. If GetDC fails, all three outputs stay 0.
void TextExtent(HWND ctrl, const WCHAR* text, int len, int* lines, int* width, int* height) {
    *lines = 0;
    *width = 0;
    *height = 0;
    HDC dc = GetDC(ctrl);
    if (dc == nullptr) {
        return;
    }
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(ctrl, WM_GETFONT, 0, 0)));
    int start = 0;
    // The loop runs to len inclusive so the last piece, which has no '\n' after it, is measured
    // too; text[len] itself is never read.
    for (int i = 0; i <= len; i++) {
        if (i == len || text[i] == L'\n') {
            int end = i;
            if (end > start && text[end - 1] == L'\r') {
                end--;
            }
            SIZE sz = {0, 0};
            if (end > start) {
                GetTextExtentPoint32W(dc, text + start, end - start, &sz);
            } else {
                GetTextExtentPoint32W(dc, L" ", 1, &sz);
                sz.cx = 0;
            }
            if (sz.cx > *width) {
                *width = sz.cx;
            }
            if (sz.cy > *height) {
                *height = sz.cy;
            }
            (*lines)++;
            start = i + 1;
        }
    }
    SelectObject(dc, old);
    ReleaseDC(ctrl, dc);
}

// ---- CWin32Btn ----

CWin32Btn::CWin32Btn()
    : m_hwnd(nullptr), m_parent(nullptr), m_oldProc(nullptr), m_focused(false), m_hover(false), m_tracking(false) {
    m_outline = CreatePen(PS_SOLID, 1, kBorder);
    // Each state has four pens, used by Paint for the left, right, top and bottom edges in that
    // order. The left and right pens are 3 pixels wide, the top and bottom 2. The destructor
    // deletes every pen and brush made here.
    const COLORREF hover[4] = {RGB(250, 196, 88), RGB(251, 202, 106), RGB(252, 210, 121), RGB(229, 151, 0)};
    const int hoverWidth[4] = {3, 3, 2, 2};
    const COLORREF focus[4] = {RGB(153, 198, 252), RGB(162, 189, 252), RGB(162, 201, 255), RGB(162, 201, 255)};
    for (int i = 0; i < 4; i++) {
        m_hoverPens[i] = CreatePen(PS_SOLID, hoverWidth[i], hover[i]);
        m_focusPens[i] = CreatePen(PS_SOLID, hoverWidth[i], focus[i]);
    }
    m_face[0] = CreateSolidBrush(kWhite);
    m_face[1] = CreateSolidBrush(kWhite);
}

// Unhooks only while the window exists and m_oldProc is set. WM_NCDESTROY clears m_oldProc, so the
// object may be destroyed before or after its button.
CWin32Btn::~CWin32Btn() {
    if (m_hwnd != nullptr && IsWindow(m_hwnd) && m_oldProc != nullptr) {
        SetWindowLongPtrW(m_hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_oldProc));
        RemovePropW(m_hwnd, L"CWINBUTTON");
    }
    DeleteObject(m_outline);
    for (int i = 0; i < 4; i++) {
        DeleteObject(m_hoverPens[i]);
        DeleteObject(m_focusPens[i]);
    }
    DeleteObject(m_face[0]);
    DeleteObject(m_face[1]);
}

// Subclasses a button so that this object paints it. The object must stay alive while it is
// attached, because Proc finds it through the window property. If SetPropW fails, m_hwnd is left
// null.
bool CWin32Btn::Attach(HWND button) {
    if (button == nullptr || !IsWindow(button)) {
        return false;
    }
    m_hwnd = button;
    m_parent = GetParent(button);
    // The property is set before the procedure is swapped, so the first message Proc receives can
    // already find this object.
    if (!SetPropW(button, L"CWINBUTTON", this)) {
        m_hwnd = nullptr;
        return false;
    }
    RECT rc;
    GetClientRect(button, &rc);
    HRGN rgn = CreateRoundRectRgn(rc.left, rc.top, rc.right + 1, rc.bottom + 1, 10, 10);
    if (SetWindowRgn(button, rgn, TRUE) == 0) {
        DeleteObject(rgn);
    }
    LONG_PTR style = GetWindowLongPtrW(button, GWL_STYLE);
    // The button type bits are replaced by BS_OWNERDRAW; all other style bits are kept.
    SetWindowLongPtrW(button, GWL_STYLE, (style & ~static_cast<LONG_PTR>(BS_TYPEMASK)) | BS_OWNERDRAW);
    m_oldProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(button, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CWin32Btn::Proc)));
    return true;
}

LRESULT CALLBACK CWin32Btn::Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    CWin32Btn* self = static_cast<CWin32Btn*>(GetPropW(hwnd, L"CWINBUTTON"));
    if (self == nullptr || self->m_oldProc == nullptr) {
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
    // old is copied first because WM_NCDESTROY clears m_oldProc before the message is passed on.
    WNDPROC old = self->m_oldProc;
    switch (msg) {
    // Focus changes only set m_focused and repaint. Returning 0 keeps these messages from the
    // button's original procedure.
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        self->m_focused = msg == WM_SETFOCUS;
        InvalidateRect(hwnd, nullptr, FALSE);
        return 0;
    case WM_PAINT:
        self->Paint();
        return 0;
    case WM_ERASEBKGND:
        return 1;
    // The first mouse move arms hover and leave tracking with a 1 ms hover time. The move itself
    // is not passed on. Tracking is armed once per entry, because m_tracking stays set until
    // WM_MOUSELEAVE.
    case WM_MOUSEMOVE:
        if (!self->m_tracking) {
            TRACKMOUSEEVENT t = {sizeof(t), TME_HOVER | TME_LEAVE, hwnd, 1};
            self->m_tracking = TrackMouseEvent(&t) != FALSE;
        }
        return 0;
    case WM_MOUSEHOVER:
        self->m_hover = true;
        InvalidateRect(hwnd, nullptr, FALSE);
        break;
    case WM_MOUSELEAVE:
        self->m_hover = false;
        self->m_tracking = false;
        InvalidateRect(hwnd, nullptr, FALSE);
        break;
    // The original procedure is restored and the property removed before the message goes on, so
    // no later message reaches this object.
    case WM_NCDESTROY:
        SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(old));
        RemovePropW(hwnd, L"CWINBUTTON");
        self->m_oldProc = nullptr;
        break;
    default:
        break;
    }
    return CallWindowProcW(old, hwnd, msg, wp, lp);
}

void CWin32Btn::Paint() {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(m_hwnd, &ps);
    // m_focused is taken from GetFocus at every paint.
    m_focused = GetFocus() == m_hwnd;
    WCHAR text[261];
    int len = GetWindowTextW(m_hwnd, text, 261);
    RECT rc;
    GetClientRect(m_hwnd, &rc);

    HGDIOBJ oldPen = SelectObject(dc, m_outline);
    HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(NULL_BRUSH));
    RoundRect(dc, rc.left, rc.top, rc.right, rc.bottom, 10, 10);

    RECT in = rc;
    InflateRect(&in, -GetSystemMetrics(SM_CXEDGE), -GetSystemMetrics(SM_CYEDGE));
    int faceHeight = in.bottom - in.top;
    // The faceHeight > 0 test also guards the division below. Row i uses brush (i * 63 /
    // faceHeight) & 1. With faceHeight 21 that is 3i, so the two brushes alternate row by row.
    for (int y = in.top; y < in.bottom && faceHeight > 0; y++) {
        RECT row = {in.left, y, in.right, y + 1};
        // Every entry of the face table is white; two brushes stand for it.
        FillRect(dc, &row, m_face[((y - in.top) * 63 / faceHeight) & 1]);
    }

    // Hover takes precedence over focus; when neither holds, no edges are drawn.
    HPEN* pens = m_hover ? m_hoverPens : (m_focused ? m_focusPens : nullptr);
    if (pens != nullptr) {
        SelectObject(dc, pens[0]);
        MoveToEx(dc, in.left, in.bottom - 1, nullptr);
        LineTo(dc, in.left, in.top + 1);
        SelectObject(dc, pens[1]);
        MoveToEx(dc, in.right - 1, in.bottom - 1, nullptr);
        LineTo(dc, in.right - 1, in.top);
        SelectObject(dc, pens[2]);
        MoveToEx(dc, in.left - 1, in.top, nullptr);
        LineTo(dc, in.right - 1, in.top);
        SelectObject(dc, pens[3]);
        MoveToEx(dc, in.left, in.bottom, nullptr);
        LineTo(dc, in.right - 1, in.bottom);
        // The dotted focus rectangle appears only when the button is focused and not hovered.
        if (!m_hover) {
            DrawFocusRect(dc, &in);
        }
    }
    SelectObject(dc, oldPen);
    SelectObject(dc, oldBrush);

    HGDIOBJ oldFont = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(m_hwnd, WM_GETFONT, 0, 0)));
    SetBkMode(dc, TRANSPARENT);
    // The caption is black, or the system grey-text colour when the button is disabled. It is
    // centred on one line over the whole client area and cut at 260 characters.
    SetTextColor(dc, IsWindowEnabled(m_hwnd) ? RGB(0, 0, 0) : GetSysColor(COLOR_GRAYTEXT));
    DrawTextW(dc, text, len, &rc, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    SelectObject(dc, oldFont);
    EndPaint(m_hwnd, &ps);
}

// ---- CWin32Edit ----

CWin32Edit::CWin32Edit() : m_ctx(nullptr), m_hwnd(nullptr), m_parent(nullptr), m_oldProc(nullptr) {}

// Ends the secure-input session first, then unhooks on the same terms as the CWin32Btn destructor.
CWin32Edit::~CWin32Edit() {
    if (m_ctx != nullptr) {
        SecureInputEnd(m_ctx);
    }
    if (m_hwnd != nullptr && IsWindow(m_hwnd) && m_oldProc != nullptr) {
        SetWindowLongPtrW(m_hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_oldProc));
        RemovePropW(m_hwnd, L"CWIN32EDIT");
    }
}

// Rejects a null or dead window, a null ctx or a zero maxLen. If SetPropW fails, both m_hwnd and
// m_ctx are cleared, so the destructor does nothing. maxLen goes both to LoadSecureInput and to
// EM_LIMITTEXT.
bool CWin32Edit::Attach(HWND edit, SecureInputContext* ctx, uint32_t maxLen) {
    if (edit == nullptr || !IsWindow(edit) || ctx == nullptr || maxLen == 0) {
        return false;
    }
    m_hwnd = edit;
    m_parent = GetParent(edit);
    m_ctx = ctx;
    if (!SetPropW(edit, L"CWIN32EDIT", this)) {
        m_hwnd = nullptr;
        m_ctx = nullptr;
        return false;
    }
    LoadSecureInput(ctx, edit, maxLen);
    SendMessageW(edit, EM_LIMITTEXT, maxLen, 0);
    SendMessageW(edit, EM_SETPASSWORDCHAR, L'*', 0);
    m_oldProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CWin32Edit::Proc)));
    return true;
}

// Reports focus gains and losses to the secure-input context and always passes each message on to
// the original procedure.
LRESULT CALLBACK CWin32Edit::Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    CWin32Edit* self = static_cast<CWin32Edit*>(GetPropW(hwnd, L"CWIN32EDIT"));
    if (self == nullptr || self->m_oldProc == nullptr) {
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
    WNDPROC old = self->m_oldProc;
    if (msg == WM_SETFOCUS) {
        SecureInputFocusGained(self->m_ctx);
    } else if (msg == WM_KILLFOCUS) {
        SecureInputFocusLost(self->m_ctx);
    } else if (msg == WM_NCDESTROY) {
        SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(old));
        RemovePropW(hwnd, L"CWIN32EDIT");
        self->m_oldProc = nullptr;
    }
    return CallWindowProcW(old, hwnd, msg, wp, lp);
}
