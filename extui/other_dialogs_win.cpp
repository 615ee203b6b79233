// Key selection (dialog 104), the skinned message box (106), the countdown
// that asks for the confirmation on the key (103) and the notice to check
// the key's display (107).
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "extui/fennow_internal.h"

namespace {

// Message copies hold 513 characters but at most 511 are copied, so the terminator always fits;
// kKeyNameBytes is the fixed width of each key name field, which may be filled without a
// terminator.
enum : uint32_t { kMsgTextChars = 513, kMsgTextUsed = 511, kKeyNameBytes = 64 };
// Timer id given to SetTimer and checked in WM_TIMER, so any other timer of the dialog falls
// through to the common handling.
enum : UINT_PTR { kCountdownTimer = 0x7E02 };

// Copies a caller's text of at most kMsgTextUsed characters; a text without
// terminator in its field ends there.
void CopyMessageText(const WCHAR* in, WCHAR* out) {
    // out must hold at least kMsgTextUsed + 1 characters. For example, a 600-character text is cut
    // to its first 511 characters and out[511] gets the terminator.
    int i = 0;
    for (; i < static_cast<int>(kMsgTextUsed) && in[i] != 0; i++) {
        out[i] = in[i];
    }
    out[i] = 0;
}

// ---- Key selection ----

struct SelectKeyState : DlgBase {
    // count is copied from param->count, which ExtUiSelectKey has checked to be 1 to 10; chosen is
    // the list index OK picked, read back after RunDialog returns.
    uint8_t count = 0;
    uint8_t chosen = 0;
    const SelectKeyParam* param = nullptr;
    CWin32Btn ok;
};

// Fills the combo box from the caller's names, and on OK stores the selection in the state before
// ending with kExtUiOk; close and an empty selection end as user-cancelled.
INT_PTR CALLBACK SelectKeyDlgProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_INITDIALOG) {
        // The state pointer is stored before anything else so every later message can find it;
        // with a null state the dialog gets no setup and only the fallback branch below reacts.
        SetWindowLongPtrW(hwnd, DWLP_USER, lp);
        SelectKeyState* st = reinterpret_cast<SelectKeyState*>(lp);
        if (st == nullptr || st->param == nullptr) {
            return TRUE;
        }
        DlgCommonInit(st, hwnd);
        // A state built for another dialog gets a close posted, which runs once the dialog's
        // message loop starts; setup still completes first.
        if (st->dialogId != IDD_SELECT_KEY) {
            PostMessageW(hwnd, WM_CLOSE, 0, 0);
        }
        SetDlgItemTextW(hwnd, IDC_HEADING, UiTextW(st->language, 1));
        SetDlgItemTextW(hwnd, IDC_OK, UiTextW(st->language, 32));
        SetWindowTextW(hwnd, UiTextW(st->language, 0));
        st->ok.Attach(GetDlgItem(hwnd, IDC_OK));
        HWND list = GetDlgItem(hwnd, IDC_KEY_LIST);
        for (uint8_t i = 0; i < st->count; i++) {
            // Each name is copied into a 65-byte buffer and terminated there, because a 64-byte
            // field may have no terminator of its own.
            char name[kKeyNameBytes + 1];
            memcpy(name, st->param->name[i], kKeyNameBytes);
            name[kKeyNameBytes] = 0;
            SendMessageA(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name));
        }
        // The first name is preselected, so OK without touching the list returns index 0.
        SendMessageW(list, CB_SETCURSEL, 0, 0);
        st->closeRect = SkinCloseBoxRect(hwnd);
        CenterTopmost(hwnd);
        SetFocus(list);
        if (st->usedOwner != nullptr) {
            UpdateWindow(st->usedOwner);
        }
        // FALSE because the focus was already set on the list; TRUE would let the dialog manager
        // move it.
        return FALSE;
    }
    SelectKeyState* st = reinterpret_cast<SelectKeyState*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    // Until st->created is set, OK ends the dialog with kExtUiInternalError and every other
    // message gets default handling.
    if (st == nullptr || !st->created) {
        if (msg == WM_COMMAND && LOWORD(wp) == IDC_OK) {
            EndDialog(hwnd, static_cast<INT_PTR>(static_cast<int32_t>(kExtUiInternalError)));
            return TRUE;
        }
        return FALSE;
    }
    INT_PTR ret = 0;
    switch (msg) {
    case WM_COMMAND:
        if (LOWORD(wp) == IDC_OK) {
            LRESULT sel = SendDlgItemMessageW(hwnd, IDC_KEY_LIST, CB_GETCURSEL, 0, 0);
            // CB_GETCURSEL gives CB_ERR when nothing is selected; the range test also rejects any
            // index outside the names. With count 3 and selection 2, chosen becomes 2 and the
            // result is kExtUiOk.
            if (sel != CB_ERR && sel >= 0 && sel < st->count) {
                st->chosen = static_cast<uint8_t>(sel);
                DlgEnd(st, kExtUiOk);
            } else {
                DlgEnd(st, kExtUiUserCancelled);
            }
            return TRUE;
        }
        return FALSE;
    case WM_CLOSE:
        DlgEnd(st, kExtUiUserCancelled);
        return TRUE;
    default:
        break;
    }
    // The common handler's result goes to DWLP_MSGRESULT; for WM_CTLCOLORSTATIC a dialog procedure
    // must return the brush itself, so ret is returned there instead of TRUE.
    if (DlgCommonMessage(st, hwnd, msg, wp, lp, &ret)) {
        SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, ret);
        return msg == WM_CTLCOLORSTATIC ? ret : TRUE;
    }
    return FALSE;
}

// ---- Message box ----

struct MessageBoxState : DlgBase {
    // style holds the MB_* flags from the caller; defaultResult is what a WM_CLOSE ends with;
    // buttons has one entry per id in kMbButtonIds.
    uint32_t style = 0;
    const WCHAR* text = nullptr;
    uint32_t defaultResult = 2;
    HICON icon = nullptr;
    CWin32Btn buttons[7];
};

// Parallel tables: entry i is a button's control id and the UI text it gets, so both must keep the
// same order.
const int kMbButtonIds[7] = {IDC_MB_OK, IDC_MB_CANCEL, IDC_MB_YES, IDC_MB_NO, IDC_MB_ABORT, IDC_MB_RETRY, IDC_MB_IGNORE};
const uint32_t kMbButtonTexts[7] = {32, 33, 34, 35, 36, 37, 38};

// ids lists the visible buttons left to right, focus is the button that starts with the focus,
// closeBox says whether the skin close box stays, and defaultResult is the close result.
struct ButtonSet {
    int ids[3];
    int count;
    int focus;
    bool closeBox;
    uint32_t defaultResult;
};

// Only the low four bits pick the button set. For MB_YESNO | MB_ICONQUESTION the set is Yes and
// No, focus starts on No, and closing the box returns IDNO.
ButtonSet ButtonSetOf(uint32_t style) {
    switch (style & 0xF) {
    case MB_OK:
        return {{IDC_MB_OK}, 1, IDC_MB_OK, true, IDOK};
    case MB_OKCANCEL:
        return {{IDC_MB_OK, IDC_MB_CANCEL}, 2, IDC_MB_CANCEL, true, IDCANCEL};
    case MB_ABORTRETRYIGNORE:
        return {{IDC_MB_ABORT, IDC_MB_RETRY, IDC_MB_IGNORE}, 3, IDC_MB_IGNORE, false, IDIGNORE};
    case MB_YESNOCANCEL:
        return {{IDC_MB_YES, IDC_MB_NO, IDC_MB_CANCEL}, 3, IDC_MB_CANCEL, false, IDCANCEL};
    case MB_YESNO:
        return {{IDC_MB_YES, IDC_MB_NO}, 2, IDC_MB_NO, true, IDNO};
    case MB_RETRYCANCEL:
        return {{IDC_MB_RETRY, IDC_MB_CANCEL}, 2, IDC_MB_CANCEL, true, IDCANCEL};
    default:
        // An unknown set shows OK alone (the init shows ids[0] even for count 0) at its template
        // position, since layout is skipped; closing returns IDCANCEL.
        return {{IDC_MB_OK}, 0, IDC_MB_OK, true, IDCANCEL};  // count 0: no layout
    }
}

// Picks a system icon and a beep from the style bits above the button set; icon and beep come
// together or not at all.
void ChooseIcon(MessageBoxState* st) {
    const uint32_t rest = st->style & ~0xFu;
    const uint32_t set = st->style & 0xF;
    LPCWSTR id = nullptr;
    UINT sound = 0;
    // The comparison is exact, so an icon flag combined with any other high flag loads no icon and
    // makes no sound.
    if (rest == MB_ICONHAND || rest == MB_ICONQUESTION || rest == MB_ICONEXCLAMATION) {
        id = MAKEINTRESOURCEW(rest == MB_ICONHAND ? 32513 : (rest == MB_ICONQUESTION ? 32514 : 32515));
        sound = MB_ICONEXCLAMATION;
    } else if (rest == MB_ICONASTERISK || (st->style < 16 && (set == 0 || set >= 6))) {
        id = MAKEINTRESOURCEW(32516);  // IDI_ASTERISK
        sound = MB_ICONASTERISK;
    }
    if (id != nullptr) {
        st->icon = LoadIconW(nullptr, id);
        MessageBeep(sound);
    }
}

// Sizes the text from its measured extent, places the icon, then sizes the window and centres the
// set's buttons along its bottom edge; called only when set.count is 1 to 3.
void LayoutMessageBox(MessageBoxState* st, const ButtonSet& set) {
    HWND hwnd = st->hwnd;
    HWND textCtl = GetDlgItem(hwnd, IDC_MSG_TEXT);
    HWND iconCtl = GetDlgItem(hwnd, IDC_MB_ICON);
    int len = lstrlenW(st->text);
    int lines = 0;
    int width = 0;
    int lineHeight = 0;
    TextExtent(textCtl, st->text, len, &lines, &width, &lineHeight);
    // The text is never narrower than 120, and its line height never below 10 after English gets
    // one extra.
    if (width < 120) {
        width = 120;
    }
    if (st->language == kExtUiLangEnglish) {
        lineHeight += 1;
    }
    if (lineHeight < 10) {
        lineHeight = 10;
    }
    int textX = 20;
    int textY = 65;
    if (st->icon != nullptr) {
        // With an icon, the text moves right to x 70 and down to y 68, or to y 60 when it has
        // three or more lines.
        SetWindowPos(iconCtl, nullptr, 20, 60, 30, 33, SWP_NOZORDER);
        textX = 70;
        textY = lines >= 3 ? 60 : 68;
    }
    const int textH = lines * lineHeight;
    SetWindowPos(textCtl, nullptr, textX, textY, width, textH, SWP_NOZORDER);
    int gap = 58;
    // With an icon the window reaches at least 151 high: one line of 14 at y 68 gives a gap of 151
    // - 68 - 14 = 69 instead of 58.
    if (st->icon != nullptr && textY + textH + gap < 151) {
        gap = 151 - textY - textH;
    }
    RECT okRect;
    // Every button takes the OK button's size; the screen rectangle is used only for its width and
    // height.
    GetWindowRect(GetDlgItem(hwnd, IDC_MB_OK), &okRect);
    const int bw = okRect.right - okRect.left;
    const int bh = okRect.bottom - okRect.top;
    int w = textX + width + 20;
    // Minimum width keeps 20 between buttons and at the edges, indexed by set.count; with bw 75
    // and three buttons it is 305.
    const int minW[4] = {0, bw + 40, 2 * bw + 60, 3 * bw + 80};
    if (w < minW[set.count]) {
        w = minW[set.count];
    }
    const int h = textY + textH + gap;
    SetWindowPos(hwnd, nullptr, 0, 0, w, h, SWP_NOMOVE | SWP_NOZORDER);
    // Buttons sit 18 above the bottom, centred on c. For w 305 and bw 75, c is 152 and three
    // buttons go to x 20, 115 and 209.
    const int c = w / 2;
    const int y = h - 18 - bh;
    int xs[3] = {0, 0, 0};
    if (set.count == 1) {
        xs[0] = c - bw / 2;
    } else if (set.count == 2) {
        xs[0] = c - 10 - bw;
        xs[1] = c + 10;
    } else {
        xs[0] = c - bw / 2 - 20 - bw;
        xs[1] = c - bw / 2;
        xs[2] = c + bw / 2 + 20;
    }
    for (int i = 0; i < set.count; i++) {
        SetWindowPos(GetDlgItem(hwnd, set.ids[i]), nullptr, xs[i], y, bw, bh, SWP_NOZORDER);
    }
}

// Builds the box from the style (buttons, icon, text, layout) and ends with the ID* result of the
// pressed button, or the set's default result on close.
INT_PTR CALLBACK MessageBoxDlgProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_INITDIALOG) {
        SetWindowLongPtrW(hwnd, DWLP_USER, lp);
        MessageBoxState* st = reinterpret_cast<MessageBoxState*>(lp);
        DlgCommonInit(st, hwnd);
        st->defaultResult = IDCANCEL;
        if (st->dialogId != IDD_MESSAGE_BOX) {
            PostMessageW(hwnd, WM_CLOSE, 0, 0);
        }
        // All seven buttons get their texts, then are hidden and disabled; only the set's buttons
        // are shown and enabled again below, so no hidden button can send a command.
        for (int i = 0; i < 7; i++) {
            SetDlgItemTextW(hwnd, kMbButtonIds[i], UiTextW(st->language, kMbButtonTexts[i]));
        }
        SetWindowTextW(hwnd, UiTextW(st->language, 31));
        for (int i = 0; i < 7; i++) {
            HWND b = GetDlgItem(hwnd, kMbButtonIds[i]);
            st->buttons[i].Attach(b);
            ShowWindow(b, SW_HIDE);
            EnableWindow(b, FALSE);
        }
        ButtonSet set = ButtonSetOf(st->style);
        // An unknown set has count 0 but still shows its one OK button.
        const int shown = set.count == 0 ? 1 : set.count;
        for (int i = 0; i < shown; i++) {
            HWND b = GetDlgItem(hwnd, set.ids[i]);
            ShowWindow(b, SW_SHOW);
            EnableWindow(b, TRUE);
        }
        // Abort/Retry/Ignore and Yes/No/Cancel lose the close box; the other sets keep it.
        st->noCloseBox = !set.closeBox;
        st->defaultResult = set.defaultResult;
        ChooseIcon(st);
        ShowWindow(GetDlgItem(hwnd, IDC_MB_ICON), st->icon != nullptr ? SW_SHOW : SW_HIDE);
        SetDlgItemTextW(hwnd, IDC_MSG_TEXT, st->text);
        if (set.count > 0) {
            LayoutMessageBox(st, set);
        }
        SetRoundRegion(hwnd);
        st->closeRect = SkinCloseBoxRect(hwnd);
        CenterTopmost(hwnd);
        // Focus starts on the set's focus button: Cancel, No, Ignore, or OK when it is alone.
        SetFocus(GetDlgItem(hwnd, set.focus));
        if (st->usedOwner != nullptr) {
            UpdateWindow(st->usedOwner);
        }
        return FALSE;
    }
    MessageBoxState* st = reinterpret_cast<MessageBoxState*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    // Without a state, only WM_CLOSE is handled, ending the dialog with IDCANCEL.
    if (st == nullptr) {
        if (msg == WM_CLOSE) {
            EndDialog(hwnd, IDCANCEL);
            return TRUE;
        }
        return FALSE;
    }
    INT_PTR ret = 0;
    switch (msg) {
    case WM_COMMAND: {
        static const struct {
            int id;
            uint32_t result;
        } kResults[] = {{IDC_MB_OK, IDOK},     {IDC_MB_CANCEL, IDCANCEL}, {IDC_MB_ABORT, IDABORT},
                        {IDC_MB_RETRY, IDRETRY}, {IDC_MB_IGNORE, IDIGNORE}, {IDC_MB_YES, IDYES},
                        {IDC_MB_NO, IDNO}};
        // The caller's cancel command is checked before the button table, so it never ends the box
        // with a button result.
        if (LOWORD(wp) == kExtUiCmdCallerCancel) {
            DlgTraceCallerCancel(st, kExtUiCallerCancelled);
            return TRUE;
        }
        // Each button id maps to its ID* result; commands from any other control return FALSE.
        for (const auto& r : kResults) {
            if (LOWORD(wp) == r.id) {
                DlgEnd(st, r.result);
                return TRUE;
            }
        }
        return FALSE;
    }
    case WM_CLOSE:
        // A close, e.g. from the skin close box, ends with the set's default, such as IDNO for
        // MB_YESNO.
        DlgEnd(st, st->defaultResult);
        return TRUE;
    case WM_PAINT:
        DlgCommonMessage(st, hwnd, msg, wp, lp, &ret);
        // After the common paint, the icon is drawn straight onto the dialog at the icon control's
        // rectangle, mapped from screen to client coordinates.
        if (st->icon != nullptr) {
            RECT r;
            GetWindowRect(GetDlgItem(hwnd, IDC_MB_ICON), &r);
            MapWindowPoints(nullptr, hwnd, reinterpret_cast<POINT*>(&r), 2);
            HDC dc = GetDC(hwnd);
            DrawIconEx(dc, r.left, r.top, st->icon, 0, 0, 0, nullptr, DI_NORMAL);
            ReleaseDC(hwnd, dc);
        }
        return TRUE;
    default:
        break;
    }
    if (DlgCommonMessage(st, hwnd, msg, wp, lp, &ret)) {
        SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, ret);
        return msg == WM_CTLCOLORSTATIC ? ret : TRUE;
    }
    return FALSE;
}

// ---- Countdown ----

struct SignConfirmState : DlgBase {
    // countdown is the ANSI text painted in red; timer is SetTimer's result, 0 when it failed;
    // both fonts are created here and deleted by ExtUiSignConfirm after RunDialog; restart is the
    // flag the restart command sets and the next tick consumes.
    char countdown[16] = {0};
    const WCHAR* unit = nullptr;
    UINT_PTR timer = 0;
    HFONT bold = nullptr;
    HFONT childFont = nullptr;
    RECT digits = {0, 0, 0, 0};
    RECT unitRect = {0, 0, 0, 0};
    uint16_t initial = 0;
    uint16_t remaining = 0;
    LONG restart = 0;
};

// Repaints the part of the title band from 89 to 12 pixels left of the right edge, then draws the
// unit in black and the digits in red on it with the bold font, restoring the previous font.
void DrawCountdown(SignConfirmState* st, HDC dc) {
    RECT rc;
    GetClientRect(st->hwnd, &rc);
    SkinPaintTitleBand(st->hwnd, dc, rc.right - 89, rc.right - 12);
    HGDIOBJ old = SelectObject(dc, st->bold);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(0, 0, 0));
    DrawTextW(dc, st->unit, -1, &st->unitRect, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
    SetTextColor(dc, RGB(255, 0, 0));
    DrawTextA(dc, st->countdown, -1, &st->digits, DT_RIGHT | DT_VCENTER | DT_SINGLELINE);
    SelectObject(dc, old);
}

// Runs once per second: a pending restart sets remaining to initial - 1, so the restarting tick
// counts as the first second; otherwise remaining drops by one and stops at 0.
void CountdownTick(SignConfirmState* st) {
    if (InterlockedExchange(&st->restart, 0) != 0) {
        st->remaining = static_cast<uint16_t>(st->initial - 1);
    } else if (st->remaining > 0) {
        st->remaining--;
    }
    // With remaining 29 the text is "  29 ", at most six characters here since remaining fits in
    // 16 bits.
    snprintf(st->countdown, sizeof(st->countdown), " %3d ", st->remaining);
    // SendMessageW runs the dialog procedure at once, so the new digits are drawn before the close
    // below is sent.
    SendMessageW(st->hwnd, WM_COMMAND, IDC_CMD_COUNTDOWN_TICK, 0);
    // Reaching 0 closes the dialog with result 2. With initial 1, a restart also gives 0 and
    // closes at once.
    if (st->remaining == 0) {
        SendMessageW(st->hwnd, WM_CLOSE, 0, 0);
    }
}

INT_PTR CALLBACK SignConfirmDlgProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_INITDIALOG) {
        SetWindowLongPtrW(hwnd, DWLP_USER, lp);
        SignConfirmState* st = reinterpret_cast<SignConfirmState*>(lp);
        DlgCommonInit(st, hwnd);
        if (st->dialogId != IDD_SIGN_CONFIRM) {
            PostMessageW(hwnd, WM_CLOSE, 0, 0);
        }
        // Bold 18-pixel font for the title-band text, with its character set chosen by language;
        // every child control gets the 16-pixel font.
        st->bold = CreateFontW(18, 0, 0, 0, FW_BOLD, 0, 0, 0,
                               st->language == kExtUiLangEnglish ? ANSI_CHARSET : GB2312_CHARSET, 0, 0, 0, 0,
                               L"Tahoma");
        st->childFont = CreateFontW(16, 0, 0, 0, FW_NORMAL, 0, 0, 0, GB2312_CHARSET, 0, 0, 0, 0, L"Tahoma");
        for (HWND c = GetWindow(hwnd, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
            // FALSE: controls are not redrawn now, since the dialog is not shown yet.
            SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(st->childFont), FALSE);
        }
        SetWindowTextW(hwnd, UiTextW(st->language, 31));
        SetDlgItemTextW(hwnd, IDC_COUNTDOWN_TEXT, UiTextW(st->language, 17));
        SetDlgItemTextW(hwnd, IDC_CONFIRM_LEFT, UiTextW(st->language, 18));
        SetDlgItemTextW(hwnd, IDC_CONFIRM_RIGHT, UiTextW(st->language, 19));
        // The first paint shows the full count, e.g. "  60 " for 60 seconds.
        snprintf(st->countdown, sizeof(st->countdown), " %3d ", st->remaining);
        st->unit = UiTextW(st->language, 20);
        st->closeRect = SkinCloseBoxRect(hwnd);
        RECT rc;
        GetClientRect(hwnd, &rc);
        // Digits take the 45 pixels ending 44 from the right edge and the unit the 32 pixels after
        // them, both from y 10 to 32, inside the band DrawCountdown repaints.
        st->unitRect = {rc.right - 44, 10, rc.right - 12, 32};
        st->digits = {rc.right - 89, 10, rc.right - 44, 32};
        CenterTopmost(hwnd);
        // A timer of the dialog's own thread: its ticks arrive as messages,
        // so none can run after the dialog and its state are gone.
        st->timer = SetTimer(hwnd, kCountdownTimer, 1000, nullptr);
        // Without a timer the countdown would never end, so the dialog closes with result 2 as
        // soon as it runs.
        if (st->timer == 0) {
            PostMessageW(hwnd, WM_CLOSE, 0, 0);
        }
        if (st->usedOwner != nullptr) {
            UpdateWindow(st->usedOwner);
        }
        // TRUE lets the dialog manager set the default focus.
        return TRUE;
    }
    SignConfirmState* st = reinterpret_cast<SignConfirmState*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    // Without a state, only WM_CLOSE is handled, ending with 2.
    if (st == nullptr) {
        if (msg == WM_CLOSE) {
            EndDialog(hwnd, 2);
            return TRUE;
        }
        return FALSE;
    }
    INT_PTR ret = 0;
    switch (msg) {
    case WM_TIMER:
        if (wp == kCountdownTimer) {
            CountdownTick(st);
            return TRUE;
        }
        break;
    case WM_COMMAND:
        // The restart is only flagged; remaining is reset at the next tick, not now.
        if (LOWORD(wp) == kExtUiCmdRestartCountdown) {
            InterlockedExchange(&st->restart, 1);
            return TRUE;
        }
        // The tick command redraws through a fresh DC outside WM_PAINT, so only the countdown part
        // changes.
        if (LOWORD(wp) == IDC_CMD_COUNTDOWN_TICK) {
            HDC dc = GetDC(hwnd);
            DrawCountdown(st, dc);
            ReleaseDC(hwnd, dc);
            return TRUE;
        }
        return FALSE;
    case WM_CLOSE:
        DlgEnd(st, 2);
        return TRUE;
    // The common painting runs first and the countdown is drawn over it; TRUE is returned whatever
    // the common handler gave.
    case WM_PAINT: {
        DlgCommonMessage(st, hwnd, msg, wp, lp, &ret);
        HDC dc = GetDC(hwnd);
        DrawCountdown(st, dc);
        ReleaseDC(hwnd, dc);
        return TRUE;
    }
    case WM_CTLCOLORSTATIC: {
        int id = GetDlgCtrlID(reinterpret_cast<HWND>(lp));
        // The two key images get default colouring: FALSE skips the common handler for them.
        if (id == IDC_KEY_IMAGE || id == IDC_KEY_BUTTON_IMAGE) {
            return FALSE;
        }
        break;
    }
    case WM_DESTROY:
        // The timer is killed while the window still exists; break lets the common handler see
        // WM_DESTROY as well.
        if (st->timer != 0) {
            KillTimer(hwnd, kCountdownTimer);
            st->timer = 0;
        }
        break;
    default:
        break;
    }
    if (DlgCommonMessage(st, hwnd, msg, wp, lp, &ret)) {
        SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, ret);
        return msg == WM_CTLCOLORSTATIC ? ret : TRUE;
    }
    return FALSE;
}

// ---- Check display ----

struct CheckInfoState : DlgBase {
    // text points to the copy ExtUiCheckInfo keeps on its stack for the whole dialog.
    const WCHAR* text = nullptr;
};

// Shows the caller's text and ends with 2 on close; otherwise it relies on the common handler.
INT_PTR CALLBACK CheckInfoDlgProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_INITDIALOG) {
        SetWindowLongPtrW(hwnd, DWLP_USER, lp);
        CheckInfoState* st = reinterpret_cast<CheckInfoState*>(lp);
        DlgCommonInit(st, hwnd);
        if (st->dialogId != IDD_CHECK_INFO) {
            PostMessageW(hwnd, WM_CLOSE, 0, 0);
        }
        SetDlgItemTextW(hwnd, IDC_CHECK_TEXT, st->text);
        SetWindowTextW(hwnd, UiTextW(st->language, 31));
        st->closeRect = SkinCloseBoxRect(hwnd);
        CenterTopmost(hwnd);
        return TRUE;
    }
    CheckInfoState* st = reinterpret_cast<CheckInfoState*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    if (st == nullptr) {
        if (msg == WM_CLOSE) {
            EndDialog(hwnd, 2);
            return TRUE;
        }
        return FALSE;
    }
    INT_PTR ret = 0;
    if (msg == WM_CLOSE) {
        DlgEnd(st, 2);
        return TRUE;
    }
    // The image static gets default colouring instead of the common handler's.
    if (msg == WM_CTLCOLORSTATIC && GetDlgCtrlID(reinterpret_cast<HWND>(lp)) == IDC_CHECK_IMAGE) {
        return FALSE;
    }
    if (DlgCommonMessage(st, hwnd, msg, wp, lp, &ret)) {
        SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, ret);
        return msg == WM_CTLCOLORSTATIC ? ret : TRUE;
    }
    return FALSE;
}

}  // namespace

// Writes chosenIndex only when the dialog ends with kExtUiOk; every other result is returned with
// chosenIndex untouched.
uint32_t WINAPI ExtUiSelectKey(SelectKeyParam* param, uint8_t* chosenIndex) {
    // Count must be 1 to 10 and each of the first count names non-empty; with count 3 and an empty
    // second name the call fails before any window appears.
    if (param == nullptr || chosenIndex == nullptr || param->count < 1 || param->count > 10) {
        return kExtUiBadParameter;
    }
    for (uint8_t i = 0; i < param->count; i++) {
        if (param->name[i][0] == 0) {
            return kExtUiBadParameter;
        }
    }
    SelectKeyState st;
    st.dialogId = IDD_SELECT_KEY;
    st.language = NormaliseUiLanguage(param->language);
    // One title image per language: language 1 gets IDB_TITLE_SELECT_1, language 2 the next one.
    st.titleImage = IDB_TITLE_SELECT_1 + st.language - 1;
    st.goneResult = kExtUiUserCancelled;
    st.count = param->count;
    st.param = param;
    uint32_t rc = RunDialog(&st, param->owner, SelectKeyDlgProc);
    if (rc == kExtUiOk) {
        // chosen is checked again against count before it is handed out; an out-of-range value
        // turns into a user cancel.
        if (st.chosen < st.count) {
            *chosenIndex = st.chosen;
            return kExtUiOk;
        }
        return kExtUiUserCancelled;
    }
    return rc;
}

// Copies the text to this frame so the dialog reads at most 511 characters of the caller's memory;
// the copy outlives the dialog because RunDialog returns only after it ends.
uint32_t RunMessageBox(const WCHAR* text, uint8_t language, HWND owner, uint32_t style, HWND* phWnd) {
    WCHAR copy[kMsgTextChars];
    CopyMessageText(text, copy);
    MessageBoxState st;
    st.dialogId = IDD_MESSAGE_BOX;
    st.language = NormaliseUiLanguage(language);
    st.titleImage = IDB_NONE;
    st.phWnd = phWnd;
    st.goneResult = kExtUiCallerCancelled;
    st.style = style;
    st.text = copy;
    return RunDialog(&st, owner, MessageBoxDlgProc);
}

uint32_t WINAPI ExtUiMessageBox(MsgBoxParam* param) {
    if (param == nullptr) {
        return kExtUiBadParameter;
    }
    // Thin wrapper; pin_dialogs_win.cpp calls RunMessageBox directly for its rule messages.
    return RunMessageBox(param->text, param->language, param->owner, param->style, param->m_phWnd);
}

uint32_t WINAPI ExtUiSignConfirm(SignConfirmParam* param) {
    // A zero duration is rejected, so CountdownTick's initial - 1 never wraps below 0.
    if (param == nullptr || param->seconds == 0) {
        return kExtUiBadParameter;
    }
    SignConfirmState st;
    st.dialogId = IDD_SIGN_CONFIRM;
    st.language = NormaliseUiLanguage(param->language);
    // One title image per language, as for the other dialogs.
    st.titleImage = 108 + st.language - 1;
    st.phWnd = param->m_phWnd;
    st.noCloseBox = true;
    st.goneResult = 2;
    st.initial = param->seconds;
    st.remaining = param->seconds;
    uint32_t rc = RunDialog(&st, param->owner, SignConfirmDlgProc);
    // The fonts are deleted only after RunDialog returns, when no control can still be using them.
    if (st.bold != nullptr) {
        DeleteObject(st.bold);
    }
    if (st.childFont != nullptr) {
        DeleteObject(st.childFont);
    }
    return rc;
}

uint32_t WINAPI ExtUiCheckInfo(MsgBoxParam* param) {
    if (param == nullptr) {
        return kExtUiBadParameter;
    }
    WCHAR copy[kMsgTextChars];
    // Same text copy as RunMessageBox: at most 511 characters, kept on this stack frame while the
    // dialog runs.
    CopyMessageText(param->text, copy);
    CheckInfoState st;
    st.dialogId = IDD_CHECK_INFO;
    st.language = NormaliseUiLanguage(param->language);
    st.titleImage = IDB_NONE;
    st.phWnd = param->m_phWnd;
    st.noCloseBox = true;
    st.goneResult = 2;
    st.text = copy;
    return RunDialog(&st, param->owner, CheckInfoDlgProc);
}
