#include "tools/launcher/progress_ctrl.h"

#include <stdio.h>

namespace {

const COLORREF kBorderColour = RGB(60, 127, 177);
// The second band is left out when its start colour is this value or its
// end colour is kNoSecondEnd (the first band then covers the whole height).
const COLORREF kNoSecondStart = 0xFFFFFFFF;
const COLORREF kNoSecondEnd = 0x0FFFFFFF;
// The first band takes 11 twentieths of the filled part's height.
const int kFirstBandShare = 11;
const int kBandShares = 20;

// One colour channel's next value on the way from current to target with
// remaining steps left: the rest of the way shared out evenly, rounded.
int StepChannel(int current, int target, int remaining) {
    // Stepping from 250 towards 217 with 3 steps left gives 250 + (1 - 33) / 3 = 240, then 229
    // with 2 left; with 1 left the step is target - current, so the band always ends exactly on
    // the target.
    return current + (remaining / 2 + target - current) / remaining;
}

// Appends count solid brushes running from start (the first) to end (the
// last).
void AppendBand(std::vector<HBRUSH>* brushes, int count, COLORREF start, COLORREF end) {
    // The first brush is start unchanged; every later brush steps each channel on its own, so with
    // count 1 only the start colour appears.
    int r = GetRValue(start), g = GetGValue(start), b = GetBValue(start);
    const int tr = GetRValue(end), tg = GetGValue(end), tb = GetBValue(end);
    for (int i = 0; i < count; i++) {
        if (i > 0) {
            const int remaining = count - i;
            r = StepChannel(r, tr, remaining);
            g = StepChannel(g, tg, remaining);
            b = StepChannel(b, tb, remaining);
        }
        brushes->push_back(CreateSolidBrush(RGB(r, g, b)));
    }
}

}  // namespace

// The four colours are the first band's start and end, then the second band's start and end, as
// SetColors and BuildBrushes read them.
CProgressCtrlEx::CProgressCtrlEx()
    : m_colors{RGB(250, 253, 254), RGB(217, 240, 252), RGB(190, 230, 253), RGB(167, 217, 245)},
      m_white(CreateSolidBrush(RGB(255, 255, 255))),
      m_border(CreatePen(PS_INSIDEFRAME, 1, kBorderColour)) {}

CProgressCtrlEx::~CProgressCtrlEx() {
    FreeBrushes();
}

// Setting m_brushMode to -1 makes the next BrushesFit fail, so the following paint rebuilds the
// brushes.
void CProgressCtrlEx::FreeBrushes() {
    for (HBRUSH brush : m_brushes) {
        if (brush != nullptr) {
            DeleteObject(brush);
        }
    }
    m_brushes.clear();
    m_brushLength = 0;
    m_brushMode = -1;
}

// Clamps the current position into the new range but keeps m_notStarted, so the bar still shows
// blank until the first SetPos.
void CProgressCtrlEx::SetRange(int minimum, int maximum) {
    m_min = minimum;
    m_max = maximum;
    if (m_pos < m_min) {
        m_pos = m_min;
    }
    if (m_pos > m_max) {
        m_pos = m_max;
    }
    if (Handle() != nullptr) {
        InvalidateRect(Handle(), nullptr, FALSE);
    }
}

// Clearing m_notStarted is what lets Paint draw the fill and the percentage from now on.
void CProgressCtrlEx::SetPos(int position) {
    if (position < m_min) {
        position = m_min;
    }
    if (position > m_max) {
        position = m_max;
    }
    m_pos = position;
    m_notStarted = false;
    if (Handle() != nullptr) {
        InvalidateRect(Handle(), nullptr, FALSE);
    }
}

void CProgressCtrlEx::SetColors(COLORREF firstStart, COLORREF firstEnd, COLORREF secondStart, COLORREF secondEnd) {
    m_colors[0] = firstStart;
    m_colors[1] = firstEnd;
    m_colors[2] = secondStart;
    m_colors[3] = secondEnd;
    // Setting explicit colours switches to mode 1, which is the mode that uses the second band.
    m_mode = 1;
    if (Handle() != nullptr) {
        InvalidateRect(Handle(), nullptr, TRUE);
    }
}

void CProgressCtrlEx::SetGradientMode(int mode) {
    // Any nonzero mode is stored as 1, so BuildBrushes and Paint only ever see 0 or 1.
    m_mode = mode == 0 ? 0 : 1;
    if (Handle() != nullptr) {
        InvalidateRect(Handle(), nullptr, TRUE);
    }
}

LRESULT CProgressCtrlEx::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_ERASEBKGND:
        EraseBackground(reinterpret_cast<HDC>(wp));
        // Returning TRUE tells Windows the background is already painted, so no default erase
        // draws over the rounded frame.
        return TRUE;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(Handle(), &ps);
        if (dc != nullptr) {
            Paint(dc);
        }
        EndPaint(Handle(), &ps);
        return 0;
    }
    case WM_DESTROY:
        // The brushes are released while the window goes, then the message still reaches the
        // default handler.
        FreeBrushes();
        break;
    default:
        break;
    }
    return CallDefault(msg, wp, lp);
}

void CProgressCtrlEx::EraseBackground(HDC dc) {
    RECT client;
    GetClientRect(Handle(), &client);
    CSelectObject pen(dc, m_border.Get());
    CSelectObject brush(dc, m_white.Get());
    // The frame is a white rounded rectangle with 10-pixel corners whose pen stays inside the
    // client area; Paint then fills the area inset from it.
    RoundRect(dc, client.left, client.top, client.right, client.bottom, 10, 10);
}

// The cache matches only when the mode, length, brush count and all four colours are unchanged
// since the last build.
bool CProgressCtrlEx::BrushesFit(int length) const {
    if (m_brushMode != m_mode || m_brushLength != length ||
        static_cast<int>(m_brushes.size()) != length) {
        return false;
    }
    for (int i = 0; i < 4; i++) {
        if (m_brushColors[i] != m_colors[i]) {
            return false;
        }
    }
    return true;
}

void CProgressCtrlEx::BuildBrushes(int length) {
    if (BrushesFit(length)) {
        return;
    }
    FreeBrushes();
    if (length <= 0) {
        return;
    }
    m_brushes.reserve(static_cast<size_t>(length));
    if (m_mode == 1) {
        const bool twoBands = m_colors[2] != kNoSecondStart && m_colors[3] != kNoSecondEnd;
        // With a height of 22, the first band gets 22 * 11 / 20 = 12 rows and the second band the
        // remaining 10.
        const int first = twoBands ? length * kFirstBandShare / kBandShares : length;
        AppendBand(&m_brushes, first, m_colors[0], m_colors[1]);
        if (twoBands) {
            AppendBand(&m_brushes, length - first, m_colors[2], m_colors[3]);
        }
    } else {
        AppendBand(&m_brushes, length, m_colors[0], m_colors[1]);
    }
    m_brushLength = length;
    m_brushMode = m_mode;
    for (int i = 0; i < 4; i++) {
        m_brushColors[i] = m_colors[i];
    }
}

void CProgressCtrlEx::Paint(HDC dc) {
    RECT area;
    GetClientRect(Handle(), &area);
    InflateRect(&area, -GetSystemMetrics(SM_CXEDGE), -GetSystemMetrics(SM_CYEDGE));
    const int width = area.right - area.left;
    const int height = area.bottom - area.top;
    if (width <= 0 || height <= 0) {
        return;
    }
    // Before any SetPos the inset area is plain white with no percentage text.
    if (m_notStarted) {
        FillRect(dc, &area, m_white.Get());
        return;
    }

    int percent = 0;
    int filled = 0;
    // An empty range (maximum equal to minimum) shows nothing filled rather
    // than dividing by zero.
    if (m_max > m_min && m_max != 0) {
        const long long span = static_cast<long long>(m_max) - m_min;
        // With a range of 0 to 200, position 50 and width 300, this gives a percentage of 25 and
        // 75 filled columns.
        percent = static_cast<int>(static_cast<long long>(m_pos) * 100 / span);
        const long long columns = static_cast<long long>(width) * m_pos / span;
        // Keeps the filled width between 0 and the whole width, whatever the position works out
        // to.
        filled = columns > width ? width : (columns < 0 ? 0 : static_cast<int>(columns));
    }

    if (filled > 0) {
        // Mode 1 needs a brush per row of the filled part, mode 0 one per
        // column of the whole width (the colours stay where they are as the
        // bar grows).
        BuildBrushes(m_mode == 1 ? height : width);
        // The filled part is drawn into this bitmap and copied to the screen in one BitBlt.
        HBITMAP bitmap = CreateCompatibleBitmap(dc, filled, height);
        if (bitmap != nullptr && !m_brushes.empty()) {
            // Locals are destroyed in reverse order, so the selection is undone before the memory
            // DC goes, and the bitmap holder goes last.
            CGdiObject<HBITMAP> holder(bitmap);
            CMemoryDC memory(dc);
            if (memory.Get() != nullptr) {
                CSelectObject selected(memory.Get(), bitmap);
                if (m_mode == 1) {
                    // In mode 1 the brush index y stays below height, which is the number of
                    // brushes built for that mode.
                    for (int y = 0; y < height; y++) {
                        RECT row = {0, y, filled, y + 1};
                        FillRect(memory.Get(), &row, m_brushes[static_cast<size_t>(y)]);
                    }
                } else {
                    // In mode 0 the brush index x stays below filled, which is at most width, the
                    // number of brushes built for that mode.
                    for (int x = 0; x < filled; x++) {
                        RECT column = {x, 0, x + 1, height};
                        FillRect(memory.Get(), &column, m_brushes[static_cast<size_t>(x)]);
                    }
                }
                BitBlt(dc, area.left, area.top, filled, height, memory.Get(), 0, 0, SRCCOPY);
            }
        }
    }
    if (filled < width) {
        RECT rest = {area.left + filled, area.top, area.right, area.bottom};
        FillRect(dc, &rest, m_white.Get());
    }

    wchar_t text[16];
    // For example, "25%"; the buffer of 16 characters easily holds any int and the sign.
    swprintf(text, sizeof(text) / sizeof(text[0]), L"%d%%", percent);
    HFONT font = reinterpret_cast<HFONT>(SendMessageW(Handle(), WM_GETFONT, 0, 0));
    CSelectObject selectedFont(dc, font);
    SetTextColor(dc, RGB(0, 0, 0));
    SetBkMode(dc, TRANSPARENT);
    // The text is centred on one line over the inset area, and the transparent background lets the
    // gradient show behind it.
    DrawTextW(dc, text, -1, &area, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
}
