/*
 * Shows a message box in the skin, driven by the same MB_ style bits as the system call.
 * SkinMessageBox builds a CSkinMessageBox and runs it modally. OnInitDialog labels all seven
 * buttons from the process-wide texts and hides and disables them, then shows the ones the MB_
 * type lists, picks the icon and beep, and lays the box out from the measured text. A click on a
 * shown button becomes the matching ID answer, which OnOK hands to EndDialog.
 */
#include <windows.h>

#include <string>
#include <vector>

#include "tools/dlgbase/msgbox_layout.h"
#include "tools/dlgbase/skin.h"

namespace {

// Process-wide texts set by SetSkinTexts; read for button labels, the default caption and the
// language each time a box opens.
SkinTexts g_texts;

// The buttons in the order of the member array.
const int kButtonIds[7] = {IDC_SKIN_MB_OK,    IDC_SKIN_MB_CANCEL, IDC_SKIN_MB_YES,   IDC_SKIN_MB_NO,
                           IDC_SKIN_MB_ABORT, IDC_SKIN_MB_RETRY,  IDC_SKIN_MB_IGNORE};

const int kButtonWidth = 75;
const int kButtonHeight = 24;

// The buttons each MB_ type shows, left to right (0: none).
struct TypeButtons {
    int ids[3];
};
// Indexed by the MB_ type value 0..5, from MB_OK to MB_RETRYCANCEL; OnInitDialog maps any larger
// type to the first row.
const TypeButtons kTypes[6] = {
    {{IDC_SKIN_MB_OK, 0, 0}},
    {{IDC_SKIN_MB_OK, IDC_SKIN_MB_CANCEL, 0}},
    {{IDC_SKIN_MB_ABORT, IDC_SKIN_MB_RETRY, IDC_SKIN_MB_IGNORE}},
    {{IDC_SKIN_MB_YES, IDC_SKIN_MB_NO, IDC_SKIN_MB_CANCEL}},
    {{IDC_SKIN_MB_YES, IDC_SKIN_MB_NO, 0}},
    {{IDC_SKIN_MB_RETRY, IDC_SKIN_MB_CANCEL, 0}},
};

// 0 means the id is not a box button, which OnCommand relies on.
INT_PTR ResultOfButton(int id) {
    switch (id) {
    case IDC_SKIN_MB_OK:
        return IDOK;
    case IDC_SKIN_MB_CANCEL:
        return IDCANCEL;
    case IDC_SKIN_MB_YES:
        return IDYES;
    case IDC_SKIN_MB_NO:
        return IDNO;
    case IDC_SKIN_MB_ABORT:
        return IDABORT;
    case IDC_SKIN_MB_RETRY:
        return IDRETRY;
    case IDC_SKIN_MB_IGNORE:
        return IDIGNORE;
    default:
        return 0;
    }
}

// Any id not listed, including the OK id, gets the OK text.
const std::wstring& ButtonText(int id) {
    switch (id) {
    case IDC_SKIN_MB_CANCEL:
        return g_texts.cancel;
    case IDC_SKIN_MB_YES:
        return g_texts.yes;
    case IDC_SKIN_MB_NO:
        return g_texts.no;
    case IDC_SKIN_MB_ABORT:
        return g_texts.abort;
    case IDC_SKIN_MB_RETRY:
        return g_texts.retry;
    case IDC_SKIN_MB_IGNORE:
        return g_texts.ignore;
    default:
        return g_texts.ok;
    }
}

void MoveControl(HWND dialog, int id, const MsgBoxBox& box) {
    HWND control = GetDlgItem(dialog, id);
    if (control != nullptr) {
        SetWindowPos(control, nullptr, box.x, box.y, box.width, box.height, SWP_NOZORDER | SWP_NOACTIVATE);
    }
}

}  // namespace

void SetSkinTexts(const SkinTexts& texts) {
    g_texts = texts;
}

const SkinTexts& CurrentSkinTexts() {
    return g_texts;
}

CSkinMessageBox::CSkinMessageBox(const std::wstring& text, const std::wstring& caption, UINT style, HWND owner)
    : CSkinDialog(IDD_SKIN_MESSAGE_BOX, owner), m_text(text), m_captionText(caption), m_style(style) {}

BOOL CSkinMessageBox::OnInitDialog() {
    // Set before the base OnInitDialog copies the caption to the window text; an empty caption
    // argument falls back to the shared caption text.
    SetCaptionText(m_captionText.empty() ? g_texts.caption : m_captionText);
    CSkinDialog::OnInitDialog();
    HWND dlg = Handle();
    // Every button is subclassed and labelled but starts hidden and disabled, so only the type's
    // buttons can later show and answer.
    for (int i = 0; i < 7; i++) {
        m_buttons[i].SubclassDlgItem(kButtonIds[i], dlg);
        m_buttons[i].SetText(ButtonText(kButtonIds[i]));
        ShowWindow(m_buttons[i].Handle(), SW_HIDE);
        EnableWindow(m_buttons[i].Handle(), FALSE);
    }
    SetLanguage(g_texts.language);
    SetDlgItemTextW(dlg, IDC_SKIN_MB_TEXT, m_text.c_str());

    UINT type = m_style & MB_TYPEMASK;
    // For example, MB_YESNO (4) shows Yes and No and counts 2, while MB_CANCELTRYCONTINUE (6)
    // falls back to OK alone.
    const TypeButtons& shown = kTypes[type <= 5 ? type : 0];
    int count = 0;
    for (int id : shown.ids) {
        if (id != 0) {
            HWND button = GetDlgItem(dlg, id);
            ShowWindow(button, SW_SHOWNA);
            EnableWindow(button, TRUE);
            count++;
        }
    }
    // For these two types, a click on the close box does nothing.
    SetCloseBlocked(type == MB_ABORTRETRYIGNORE || type == MB_YESNOCANCEL);

    LPCSTR iconName;
    // Only the default case changes the beep; hand, question and exclamation styles all beep as
    // MB_ICONEXCLAMATION.
    UINT beep = MB_ICONEXCLAMATION;
    switch (m_style & MB_ICONMASK) {
    case MB_ICONHAND:
        iconName = IDI_HAND;
        break;
    case MB_ICONQUESTION:
        iconName = IDI_QUESTION;
        break;
    case MB_ICONEXCLAMATION:
        iconName = IDI_EXCLAMATION;
        break;
    default:
        iconName = IDI_ASTERISK;
        beep = MB_ICONINFORMATION;
        break;
    }
    m_icon = LoadIconA(nullptr, iconName);
    SendDlgItemMessageW(dlg, IDC_SKIN_MB_ICON, STM_SETICON, reinterpret_cast<WPARAM>(m_icon), 0);
    MessageBeep(beep);

    Layout(count, shown.ids);
    SetFocus(GetDlgItem(dlg, shown.ids[0]));
    // FALSE keeps the focus just given to the first shown button instead of letting the dialog
    // choose.
    return FALSE;
}

void CSkinMessageBox::Layout(int buttonCount, const int* shown) {
    HWND dlg = Handle();
    HWND textControl = GetDlgItem(dlg, IDC_SKIN_MB_TEXT);
    MsgBoxMeasure m;
    m.english = Language() == 2;
    m.icon = m_icon != nullptr;
    m.buttonCount = buttonCount;
    m.buttonWidth = kButtonWidth;
    m.buttonHeight = kButtonHeight;
    // Each line is measured with the text font in the text control's DC. The line height is taken
    // only when the metrics can be read, and empty lines never widen widestLine.
    std::vector<std::wstring> lines = SplitMsgBoxLines(m_text);
    m.lineCount = static_cast<int>(lines.size());
    {
        CWindowDC dc(textControl);
        CSelectObject font(dc.Get(), TextFont());
        TEXTMETRICW tm;
        if (GetTextMetricsW(dc.Get(), &tm)) {
            m.lineHeight = tm.tmHeight;
        }
        for (const std::wstring& line : lines) {
            SIZE size = {0, 0};
            if (!line.empty() && GetTextExtentPoint32W(dc.Get(), line.c_str(), static_cast<int>(line.size()), &size) &&
                size.cx > m.widestLine) {
                m.widestLine = size.cx;
            }
        }
    }
    MsgBoxLayout layout = ComputeMsgBoxLayout(m);

    // Centred over the owner, or on the screen's work area, and kept on it.
    RECT area;
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    RECT over = area;
    if (Parent() != nullptr && IsWindowVisible(Parent())) {
        GetWindowRect(Parent(), &over);
    }
    // Centres over a visible owner or the work area, then pulls the box back inside the work area;
    // the left and top clamps run last, so they win for a box larger than the area. With an owner
    // spanning 100..500 and a width of 300, x = (100 + 500 - 300) / 2 = 150.
    int x = (over.left + over.right - layout.width) / 2;
    int y = (over.top + over.bottom - layout.height) / 2;
    x = x + layout.width > area.right ? area.right - layout.width : x;
    y = y + layout.height > area.bottom ? area.bottom - layout.height : y;
    x = x < area.left ? area.left : x;
    y = y < area.top ? area.top : y;
    SetWindowPos(dlg, nullptr, x, y, layout.width, layout.height, SWP_NOZORDER | SWP_NOACTIVATE);

    MoveControl(dlg, IDC_SKIN_MB_TEXT, layout.text);
    if (m.icon) {
        MoveControl(dlg, IDC_SKIN_MB_ICON, layout.icon);
    } else {
        ShowWindow(GetDlgItem(dlg, IDC_SKIN_MB_ICON), SW_HIDE);
    }
    // At most three buttons are placed, matching the three slots of a type row.
    for (int i = 0; i < buttonCount && i < 3; i++) {
        MoveControl(dlg, shown[i], layout.buttons[i]);
    }
}

bool CSkinMessageBox::OnCommand(WORD id, WORD code, HWND control) {
    // Cancel goes to OnCancel without setting m_answer.
    if (code == BN_CLICKED && id == IDC_SKIN_MB_CANCEL) {
        OnCancel();
        return true;
    }
    INT_PTR answer = ResultOfButton(id);
    // A hidden or disabled box button's command is still consumed: it returns true without
    // closing.
    if (code == BN_CLICKED && answer != 0) {
        // Only the buttons the box shows answer.
        HWND button = GetDlgItem(Handle(), id);
        if (button != nullptr && IsWindowVisible(button) && IsWindowEnabled(button)) {
            m_answer = answer;
            OnOK();
        }
        return true;
    }
    if (code == BN_CLICKED && id == IDOK) {
        m_answer = IDOK;
        OnOK();
        return true;
    }
    return CSkinDialog::OnCommand(id, code, control);
}

void CSkinMessageBox::OnOK() {
    EndDialog(m_answer);
}

// Null text or caption become empty strings, and a negative DoModal result is reported as
// IDCANCEL.
int SkinMessageBox(const wchar_t* text, const wchar_t* caption, UINT style, HWND owner) {
    CSkinMessageBox box(text != nullptr ? text : L"", caption != nullptr ? caption : L"", style, owner);
    INT_PTR result = box.DoModal();
    return result < 0 ? IDCANCEL : static_cast<int>(result);
}
