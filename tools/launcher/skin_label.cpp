#include "tools/launcher/skin_label.h"

#include <utility>

CSkinLabel::CSkinLabel()
    : m_textColour(GetSysColor(COLOR_WINDOWTEXT)), m_background(CreateSolidBrush(GetSysColor(COLOR_BTNFACE))) {
    GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof(m_logFont), &m_logFont);
    m_font.Reset(CreateFontIndirectW(&m_logFont));
}

CSkinLabel::~CSkinLabel() {
    // The window keeps no reference to the font once it is gone; while it
    // is still there it gets its own font back before ours is deleted.
    if (Handle() != nullptr && IsWindow(Handle()) && m_font &&
        reinterpret_cast<HFONT>(SendMessageW(Handle(), WM_GETFONT, 0, 0)) == m_font.Get()) {
        SendMessageW(Handle(), WM_SETFONT, 0, FALSE);
    }
}

void CSkinLabel::OnSubclassed() {
    ApplyFont();
}

void CSkinLabel::ApplyFont() {
    // The static control selects its own font after asking the parent for
    // its colours, so the font selected there would be replaced: the
    // control is given the same font as its own.
    if (Handle() != nullptr && m_font) {
        SendMessageW(Handle(), WM_SETFONT, reinterpret_cast<WPARAM>(m_font.Get()), FALSE);
    }
}

void CSkinLabel::SetFontHeight(int height) {
    m_logFont.lfHeight = -height;
    CGdiObject<HFONT> font(CreateFontIndirectW(&m_logFont));
    if (!font) {
        return;
    }
    // The control is switched to the new font before the old one goes.
    std::swap(m_font, font);
    ApplyFont();
    if (Handle() != nullptr) {
        RedrawWindow(Handle(), nullptr, nullptr, RDW_UPDATENOW | RDW_ERASE | RDW_INVALIDATE);
    }
}

void CSkinLabel::SetText(const std::wstring& text) {
    if (Handle() == nullptr) {
        return;
    }
    SetWindowTextW(Handle(), text.c_str());
    // A transparent text is drawn over what is already there: hiding and
    // showing the control has the parent repaint the place first, also
    // when the text did not change.
    ShowWindow(Handle(), SW_HIDE);
    ShowWindow(Handle(), SW_SHOW);
}

bool CSkinLabel::OnChildNotify(UINT msg, WPARAM wp, LPARAM, LRESULT* result) {
    if (msg != WM_CTLCOLORSTATIC) {
        return false;
    }
    HDC dc = reinterpret_cast<HDC>(wp);
    if (m_font) {
        SelectObject(dc, m_font.Get());
    }
    SetTextColor(dc, m_textColour);
    SetBkMode(dc, TRANSPARENT);
    *result = reinterpret_cast<LRESULT>(m_background.Get());
    return true;
}

LRESULT CSkinLabel::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_MOUSEMOVE: {
        RECT client;
        GetClientRect(Handle(), &client);
        POINT at = {static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))};
        if (PtInRect(&client, at)) {
            if (!m_hovering || GetCapture() != Handle()) {
                m_hovering = true;
                InvalidateRect(Handle(), nullptr, TRUE);
                SetCapture(Handle());
            }
        } else if (m_hovering) {
            m_hovering = false;
            if (GetCapture() == Handle()) {
                ReleaseCapture();
            }
            InvalidateRect(Handle(), nullptr, TRUE);
        }
        break;
    }
    case WM_LBUTTONDOWN:
        m_hovering = false;
        if (GetCapture() == Handle()) {
            ReleaseCapture();
        }
        InvalidateRect(Handle(), nullptr, TRUE);
        break;
    case WM_DESTROY:
        // A capture must not outlive the window.
        m_hovering = false;
        if (GetCapture() == Handle()) {
            ReleaseCapture();
        }
        break;
    default:
        break;
    }
    return CallDefault(msg, wp, lp);
}
