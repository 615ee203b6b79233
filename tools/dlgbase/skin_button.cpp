/*
 * An owner-drawn, skinned push button. Once subclassed, the window becomes BS_OWNERDRAW with a
 * rounded region, and its text is kept as the stem for the countdown. WindowProc tracks the mouse
 * for the hot look and runs the countdown timer. The parent reflects WM_DRAWITEM to OnChildNotify,
 * which paints one of two looks: a white face with a coloured frame, or state bitmaps over a fill.
 */
#include <windows.h>

#include <stdio.h>

#include "tools/dlgbase/skin.h"

namespace {

// WindowProc compares WM_TIMER's wParam with this id.
const UINT_PTR kCountdownTimer = 1;

// An id of 0 means no bitmap, and the holder then stays empty.
HBITMAP LoadButtonBitmap(UINT id) {
    if (id == 0) {
        return nullptr;
    }
    return static_cast<HBITMAP>(
        LoadImageW(DlgResourceModule(), MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
}

// Stretches the whole bitmap over r with the given raster operation; does nothing for a null or
// unreadable bitmap.
void StretchOver(HDC dc, const RECT& r, HBITMAP bitmap, DWORD rop) {
    BITMAP info;
    if (bitmap == nullptr || GetObjectW(bitmap, sizeof(info), &info) == 0) {
        return;
    }
    CMemoryDC mem(dc);
    CSelectObject select(mem.Get(), bitmap);
    SetStretchBltMode(dc, COLORONCOLOR);
    StretchBlt(dc, r.left, r.top, r.right - r.left, r.bottom - r.top, mem.Get(), 0, 0, info.bmWidth, info.bmHeight,
               rop);
}

// The coloured frame of the hot and focused looks: left, right, top and
// bottom edges of the inner rectangle, one pen each.
void DrawFrame(HDC dc, const RECT& in, const CGdiObject<HPEN>* pens) {
    // keep puts the DC's original pen back at the end, so the plain SelectObject calls in between
    // need no undoing.
    CSelectObject keep(dc, pens[0].Get());
    MoveToEx(dc, in.left, in.bottom - 1, nullptr);
    LineTo(dc, in.left, in.top + 1);
    SelectObject(dc, pens[1].Get());
    MoveToEx(dc, in.right - 1, in.bottom - 1, nullptr);
    LineTo(dc, in.right - 1, in.top);
    SelectObject(dc, pens[2].Get());
    MoveToEx(dc, in.left, in.top, nullptr);
    LineTo(dc, in.right - 1, in.top);
    SelectObject(dc, pens[3].Get());
    MoveToEx(dc, in.left, in.bottom - 1, nullptr);
    LineTo(dc, in.right - 1, in.bottom - 1);
}

}  // namespace

CSkinButton::CSkinButton() {
    m_outline.Reset(CreatePen(PS_SOLID, 1, RGB(187, 190, 197)));
    const COLORREF hot[4] = {RGB(250, 196, 88), RGB(251, 202, 106), RGB(252, 210, 121), RGB(229, 151, 0)};
    const COLORREF focus[4] = {RGB(153, 198, 252), RGB(162, 201, 255), RGB(162, 189, 252), RGB(162, 189, 252)};
    // Left and right edges are 3 pixels wide, top and bottom 2.
    const int widths[4] = {3, 3, 2, 2};
    for (int i = 0; i < 4; i++) {
        m_hotPens[i].Reset(CreatePen(PS_SOLID, widths[i], hot[i]));
        m_focusPens[i].Reset(CreatePen(PS_SOLID, widths[i], focus[i]));
    }
    // One white brush fills the RoundRect, the other the inner rectangle.
    m_white[0].Reset(CreateSolidBrush(RGB(255, 255, 255)));
    m_white[1].Reset(CreateSolidBrush(RGB(255, 255, 255)));
}

void CSkinButton::SetStateBitmaps(UINT normalId, UINT hotId, UINT maskId, COLORREF normalFill, COLORREF hotFill) {
    m_normalBitmap.Reset(LoadButtonBitmap(normalId));
    m_hotBitmap.Reset(LoadButtonBitmap(hotId));
    m_maskBitmap.Reset(LoadButtonBitmap(maskId));
    m_normalFill = normalFill;
    m_hotFill = hotFill;
    // Before Subclass the values are only stored and take effect at the first paint.
    if (Handle() != nullptr) {
        InvalidateRect(Handle(), nullptr, FALSE);
    }
}

void CSkinButton::SetText(const std::wstring& text) {
    m_text = text;
    if (Handle() != nullptr) {
        SetWindowTextW(Handle(), text.c_str());
    }
}

void CSkinButton::StartCountdown(int value, UINT intervalMs) {
    m_countdown = value;
    // Values of 1 or less start no timer. With 3, the ticks show "(3)" and then "(2)", and the
    // timer stops when the value reaches 1.
    if (Handle() != nullptr && value > 1) {
        SetTimer(Handle(), kCountdownTimer, intervalMs, nullptr);
    }
}

void CSkinButton::SetRegion() {
    RECT rc;
    GetClientRect(Handle(), &rc);
    // The region leaves out its right and bottom edges, hence the +1; the 10x10 corners match
    // RoundRect in DrawItem.
    HRGN region = CreateRoundRectRgn(rc.left, rc.top, rc.right + 1, rc.bottom + 1, 10, 10);
    // On success the system owns the region, so it is deleted only when SetWindowRgn fails.
    if (SetWindowRgn(Handle(), region, TRUE) == 0) {
        DeleteObject(region);
    }
}

void CSkinButton::OnSubclassed() {
    LONG_PTR style = GetWindowLongPtrW(Handle(), GWL_STYLE);
    SetWindowLongPtrW(Handle(), GWL_STYLE, (style & ~static_cast<LONG_PTR>(BS_TYPEMASK)) | BS_OWNERDRAW);
    SetRegion();
    wchar_t text[256];
    // Up to 255 characters of the template's text become the countdown stem.
    int n = GetWindowTextW(Handle(), text, 256);
    m_text.assign(text, n > 0 ? n : 0);
}

LRESULT CSkinButton::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_SIZE:
        SetRegion();
        break;
    case WM_MOUSEMOVE:
        if (!m_tracking) {
            // A 1 ms hover time makes the hot look show almost at once; m_tracking keeps each
            // mouse move from registering again until the leave.
            TRACKMOUSEEVENT track = {sizeof(track), TME_HOVER | TME_LEAVE, Handle(), 1};
            m_tracking = TrackMouseEvent(&track) != FALSE;
        }
        break;
    case WM_MOUSEHOVER:
        m_hot = true;
        InvalidateRect(Handle(), nullptr, FALSE);
        break;
    case WM_MOUSELEAVE:
        m_hot = false;
        m_tracking = false;
        InvalidateRect(Handle(), nullptr, FALSE);
        break;
    case WM_TIMER:
        if (wp == kCountdownTimer) {
            wchar_t caption[300];
            _snwprintf(caption, 300, L"%ls(%d)", m_text.c_str(), m_countdown);
            // _snwprintf leaves no terminator when it truncates.
            caption[299] = 0;
            SetWindowTextW(Handle(), caption);
            m_countdown--;
            if (m_countdown <= 1) {
                KillTimer(Handle(), kCountdownTimer);
            }
            // The countdown's timer stops here; any other timer goes on to the original procedure.
            return 0;
        }
        break;
    default:
        break;
    }
    return CallDefault(msg, wp, lp);
}

// Only WM_DRAWITEM is taken; other reflected messages stay with the parent.
bool CSkinButton::OnChildNotify(UINT msg, WPARAM, LPARAM lp, LRESULT* result) {
    if (msg != WM_DRAWITEM) {
        return false;
    }
    DrawItem(reinterpret_cast<const DRAWITEMSTRUCT*>(lp));
    *result = TRUE;
    return true;
}

void CSkinButton::DrawItem(const DRAWITEMSTRUCT* item) {
    HDC dc = item->hDC;
    RECT rc = item->rcItem;
    const bool disabled = (item->itemState & ODS_DISABLED) != 0;
    const bool pressed = (item->itemState & ODS_SELECTED) != 0;
    const bool focused = (item->itemState & ODS_FOCUS) != 0;
    // A mask alone does not select the bitmap look.
    const bool bitmaps = m_normalBitmap || m_hotBitmap;
    RECT in = rc;
    InflateRect(&in, -GetSystemMetrics(SM_CXEDGE), -GetSystemMetrics(SM_CYEDGE));

    if (!bitmaps) {
        {
            CSelectObject pen(dc, m_outline.Get());
            CSelectObject brush(dc, m_white[0].Get());
            RoundRect(dc, rc.left, rc.top, rc.right, rc.bottom, 10, 10);
        }
        FillRect(dc, &in, m_white[1].Get());
        if (m_hot) {
            DrawFrame(dc, in, m_hotPens);
        } else if (focused) {
            DrawFrame(dc, in, m_focusPens);
        }
    } else {
        // Tracking counts as hot here, so the bitmap look lights up at the first mouse move,
        // before the hover arrives.
        const bool hot = m_hot || m_tracking;
        CGdiObject<HBRUSH> fill(CreateSolidBrush(hot ? m_hotFill : m_normalFill));
        FillRect(dc, &rc, fill.Get());
        // Hot without a hot bitmap falls back to the normal one.
        HBITMAP face = hot && m_hotBitmap ? m_hotBitmap.Get() : m_normalBitmap.Get();
        // SRCAND first darkens where the mask is dark, then SRCPAINT ORs the face into it.
        if (m_maskBitmap) {
            StretchOver(dc, rc, m_maskBitmap.Get(), SRCAND);
            StretchOver(dc, rc, face, SRCPAINT);
        } else {
            StretchOver(dc, rc, face, SRCCOPY);
        }
        if (hot) {
            CGdiObject<HBRUSH> frame(CreateSolidBrush(RGB(175, 222, 248)));
            FrameRect(dc, &rc, frame.Get());
        }
    }

    wchar_t text[300];
    // Read from the window, not m_text, so the countdown suffix is drawn too.
    int len = GetWindowTextW(Handle(), text, 300);
    if (len > 0) {
        HFONT font = reinterpret_cast<HFONT>(SendMessageW(Handle(), WM_GETFONT, 0, 0));
        CSelectObject selectFont(dc, font);
        SIZE size = {0, 0};
        GetTextExtentPoint32W(dc, text, len, &size);
        // Centred: an 80-pixel button with a 40-pixel text starts at left + 20; pressed moves it
        // one pixel right and down.
        int x = rc.left + (rc.right - rc.left - size.cx) / 2;
        int y = rc.top + (rc.bottom - rc.top - size.cy) / 2;
        if (pressed) {
            x++;
            y++;
        }
        COLORREF colour = m_textColour != CLR_INVALID ? m_textColour
                          : bitmaps                   ? RGB(255, 255, 255)
                                                      : RGB(0, 0, 0);
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, colour);
        DrawStateW(dc, nullptr, nullptr, reinterpret_cast<LPARAM>(text), static_cast<WPARAM>(len), x, y, size.cx,
                   size.cy, DST_TEXT | (disabled ? DSS_DISABLED : DSS_NORMAL));
    }
    if (focused) {
        RECT f = in;
        InflateRect(&f, -1, -1);
        DrawFocusRect(dc, &f);
    }
}
