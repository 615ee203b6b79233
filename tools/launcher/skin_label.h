// The launcher's tip line: a subclassed static control with its own font
// height, a transparent background repainted on every new text, and a
// hover state.
#pragma once

#include <windows.h>

#include <string>

#include "tools/dlgbase/dialog.h"
#include "tools/dlgbase/holders.h"

class CSkinLabel : public CControl {
public:
    CSkinLabel();
    ~CSkinLabel() override;

    // The font's height in pixels (LOGFONT height -h); redraws.
    void SetFontHeight(int height);
    // Sets the window text, then hides and shows the control so that its
    // transparent background is repainted (also for the same text).
    void SetText(const std::wstring& text);
    bool Hovering() const { return m_hovering; }

    // The parent's WM_CTLCOLORSTATIC: font, text colour, transparent mode,
    // the background brush.
    bool OnChildNotify(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) override;

protected:
    LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override;
    void OnSubclassed() override;

private:
    // Gives the control our font as its own (WM_SETFONT).
    void ApplyFont();

    COLORREF m_textColour;
    bool m_hovering = false;
    LOGFONTW m_logFont = {};
    CGdiObject<HFONT> m_font;
    CGdiObject<HBRUSH> m_background;
};
