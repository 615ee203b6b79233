// The tools' skinned windows on the dialog layer: CSkinDialog (borderless,
// its own caption area with logo and close box, rounded outline, banded
// background), CSkinButton (owner-drawn with hover and pressed looks) and
// CSkinMessageBox / SkinMessageBox, the replacement of the system message
// box through which every message of the tools is shown.
//
// Languages: 1 Simplified Chinese, 2 English, 3 Traditional Chinese.
#pragma once

#include <windows.h>

#include <stdint.h>

#include <string>

#include "tools/dlgbase/dialog.h"
#include "tools/dlgbase/dlgbase_res.h"
#include "tools/dlgbase/holders.h"

class CSkinDialog : public CDialog {
public:
    // Creates the fonts and loads the caption bitmaps. Close-blocked is on,
    // Esc-allowed and hide-at-start off, no background bitmap, language 1.
    CSkinDialog(UINT templateId, HWND parent);

    // The bitmap drawn at (left + 140, top + 10) with white transparent;
    // IDB_SKIN_NONE (255) for none. Repaints.
    void SetBackgroundBitmap(UINT id);
    UINT BackgroundBitmap() const { return m_backgroundId; }
    // 1 to 3 (0 counts as 1, above 3 as 3): English takes "Tahoma" 13, the
    // others the GB2312 face; every child control gets the font. Repaints.
    void SetLanguage(int language);
    int Language() const { return m_language; }
    // The window text set at initialisation; empty takes the parent's.
    void SetCaptionText(const std::wstring& text) { m_caption = text; }
    void SetCloseBlocked(bool blocked) { m_closeBlocked = blocked; }
    bool CloseBlocked() const { return m_closeBlocked; }
    void SetEscAllowed(bool allowed) { m_escAllowed = allowed; }
    // The first showings of the process (two in all) hide the window at
    // its non-client paint: a program that starts in the notification
    // area sets this on its main dialog.
    void SetHideAtStart(bool hide) { m_hideAtStart = hide; }
    bool Initialised() const { return m_initialised; }

    HFONT CaptionFont() const { return m_captionFont.Get(); }
    HFONT TextFont() const { return m_language == 2 ? m_textFont.Get() : m_chineseFont.Get(); }
    // The close button, 22x22 at (right - 40, 10) of the client area.
    RECT CloseBoxRect() const;
    // Showings still hidden for hide-at-start dialogs of this process.
    static long HideAtStartLeft();

    // Enter sends WM_COMMAND with the focused control's id and window to
    // the dialog; Esc is swallowed unless allowed.
    bool PreTranslateMessage(MSG* msg) override;

protected:
    BOOL OnInitDialog() override;
    void OnDestroy() override;
    bool OnMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) override;

    void PaintBackground(HDC dc);
    // The caption area: close box, logo and background bitmap.
    void PaintCaption(HDC dc);
    void PaintCaption();

private:
    void MakeFonts();
    void ApplyFont();

    CGdiObject<HFONT> m_captionFont;
    CGdiObject<HFONT> m_chineseFont;
    CGdiObject<HFONT> m_textFont;
    CGdiObject<HBITMAP> m_close;
    CGdiObject<HBITMAP> m_closeHover;
    CGdiObject<HBITMAP> m_logo;
    CGdiObject<HBITMAP> m_background;
    std::wstring m_caption;
    bool m_initialised = false;
    bool m_closeBlocked = true;
    bool m_escAllowed = false;
    bool m_hideAtStart = false;
    bool m_closeHot = false;
    UINT m_backgroundId = IDB_SKIN_NONE;
    int m_language = 1;
};

class CSkinButton : public CControl {
public:
    CSkinButton();

    // Bitmaps for the normal and hot looks, stretched over the button
    // through the mask (SRCAND, then SRCPAINT; maskId 0: none) on a fill
    // of the given colours.
    void SetStateBitmaps(UINT normalId, UINT hotId, UINT maskId, COLORREF normalFill, COLORREF hotFill);
    // The text colour; CLR_INVALID (the default) is white over state
    // bitmaps and black on the plain white face, where white text would
    // not show.
    void SetTextColour(COLORREF colour) { m_textColour = colour; }
    // The button's text (window text, and the countdown's stem).
    void SetText(const std::wstring& text);
    const std::wstring& Text() const { return m_text; }
    // Timer 1: every intervalMs the window text becomes the text followed
    // by "(value)", then value is decremented; at 1 the timer stops.
    void StartCountdown(int value, UINT intervalMs);
    int CountdownValue() const { return m_countdown; }
    bool Hot() const { return m_hot; }

    bool OnChildNotify(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) override;

protected:
    LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override;
    void OnSubclassed() override;
    void DrawItem(const DRAWITEMSTRUCT* item);

private:
    void SetRegion();

    CGdiObject<HPEN> m_outline;
    CGdiObject<HPEN> m_hotPens[4];
    CGdiObject<HPEN> m_focusPens[4];
    CGdiObject<HBRUSH> m_white[2];
    CGdiObject<HBITMAP> m_normalBitmap;
    CGdiObject<HBITMAP> m_hotBitmap;
    CGdiObject<HBITMAP> m_maskBitmap;
    COLORREF m_normalFill = RGB(255, 255, 255);
    COLORREF m_hotFill = RGB(255, 255, 255);
    COLORREF m_textColour = CLR_INVALID;
    std::wstring m_text;
    bool m_hot = false;
    bool m_tracking = false;
    int m_countdown = 0;
};

// The texts the skins show, handed over by the program for its language:
// the caption shown by a message box without one, and the message-box
// buttons.
struct SkinTexts {
    uint8_t language = 2;
    std::wstring caption;
    std::wstring ok = L"OK";
    std::wstring cancel = L"Cancel";
    std::wstring yes = L"Yes";
    std::wstring no = L"No";
    std::wstring abort = L"Abort";
    std::wstring retry = L"Retry";
    std::wstring ignore = L"Ignore";
};

// Set by the program before its windows open (English defaults until then).
void SetSkinTexts(const SkinTexts& texts);
const SkinTexts& CurrentSkinTexts();

class CSkinMessageBox : public CSkinDialog {
public:
    // style: MB_ type in the low 4 bits (0 to 5; others show OK alone),
    // icon in MB_ICONMASK.
    CSkinMessageBox(const std::wstring& text, const std::wstring& caption, UINT style, HWND owner);

protected:
    BOOL OnInitDialog() override;
    bool OnCommand(WORD id, WORD code, HWND control) override;
    void OnOK() override;

private:
    void Layout(int buttonCount, const int* shown);

    std::wstring m_text;
    std::wstring m_captionText;
    UINT m_style;
    INT_PTR m_answer = IDOK;
    HICON m_icon = nullptr;
    CSkinButton m_buttons[7];
};

// Runs a CSkinMessageBox modally and returns IDOK, IDCANCEL, IDABORT,
// IDRETRY, IDIGNORE, IDYES or IDNO (closing the box gives IDCANCEL; a
// WM_QUIT that ends the run gives IDCANCEL and is posted again). An empty
// or null caption shows the program's caption. owner may belong to
// another thread (its input is then attached to this thread's).
int SkinMessageBox(const wchar_t* text, const wchar_t* caption, UINT style, HWND owner = nullptr);
