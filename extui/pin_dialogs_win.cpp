// PIN entry (dialog 101) and change PIN (dialog 102, with its first-use
// variant): the loops that show the dialog until the caller gets a PIN that
// keeps the rules of its kind, the dialog procedure, and the reading and
// wiping of the password edits. A PIN is held only in the loops' buffers
// and in the buffers an edit is read into; every one is wiped on every way
// out, and each edit is overwritten before its dialog goes.
#include <windows.h>

#include <stdio.h>
#include <initializer_list>
#include <string.h>

#include "extui/fennow_internal.h"
#include "extui/pin_rules.h"
#include "extui/pin_transfer.h"
#include "libs/alg/alg_bytes.h"

namespace {

// PIN buffers are 256 bytes and wiped whole; an edit is read as up to 1024 characters plus a
// terminator.
enum : uint32_t { kPinBufferBytes = 256, kEditReadChars = 1025 };

// One state per shown PIN dialog, on the loop's stack; it points at the loop's PIN buffers and is
// destroyed, with its secure-input contexts wiped, before the loop shows any message.
struct PinDialogState : DlgBase {
    // singleButton hides Cancel, lostPin gives Cancel text 39 instead of 33, noticeTextId is the
    // change-PIN heading, and the DPI stays 96 until GetScreenDpi fills it.
    bool singleButton = false;
    bool lostPin = false;
    uint8_t minLen = 0;
    uint8_t maxLen = 0;
    char* pin1 = nullptr;   // the PIN, or the old PIN
    char* pin2 = nullptr;   // the new PIN
    uint32_t noticeTextId = 0;
    bool firstUse = false;
    int dpiX = 96;
    int dpiY = 96;
    CWin32Btn ok;
    CWin32Btn cancel;
    // edits[i] works with contexts[i]: index 0 is IDC_PIN in the PIN dialog and IDC_OLD_PIN in the
    // change dialog, then new and confirm.
    CWin32Edit edits[3];
    SecureInputContext contexts[3];

    // Zeroing leaves every context inactive, so ReadPinEdit reads any edit without an attached
    // context directly.
    PinDialogState() { memset(contexts, 0, sizeof(contexts)); }
    ~PinDialogState() {
        for (SecureInputContext& c : contexts) {
            SecureInputWipe(&c);
        }
    }
};

const int kPinEditIds[3] = {IDC_OLD_PIN, IDC_NEW_PIN, IDC_CONFIRM_PIN};

// Scales a 96-DPI layout value; at 192 DPI, 75 becomes 150.
int ScaleX(const PinDialogState* st, int v) {
    return MulDiv(v, st->dpiX, 96);
}

int ScaleY(const PinDialogState* st, int v) {
    return MulDiv(v, st->dpiY, 96);
}

// Reads an edit into out (ANSI, at most 1024 bytes, terminated). The text
// is read as UTF-16 into a buffer of ours, so no conversion buffer of the
// system ever holds it. false when the edit cannot be read.
bool ReadPinEdit(HWND edit, SecureInputContext* ctx, char* out, uint32_t outSize) {
    // out is emptied first, so any failing path leaves an empty string.
    out[0] = 0;
    // An active secure-input context supplies the PIN instead of the edit's window text.
    if (ctx != nullptr && ctx->active) {
        return SecureInputReadPin(ctx, out, outSize);
    }
    if (edit == nullptr) {
        return false;
    }
    WCHAR wide[kEditReadChars];
    // GetWindowTextW returns 0 both for an empty edit and for a failure; clearing the last error
    // first tells them apart, so an empty edit reads as success with "".
    SetLastError(0);
    int n = GetWindowTextW(edit, wide, kEditReadChars);
    bool ok = n > 0 || GetLastError() == 0;
    if (ok && n > 0) {
        // outSize - 1 keeps room for the terminator: "1234" gives a = 4 and out[4] = 0; a failed
        // or too long conversion returns 0, leaving out empty and the read failed.
        int a = WideCharToMultiByte(CP_ACP, 0, wide, n, out, static_cast<int>(outSize) - 1, nullptr, nullptr);
        ok = a > 0;
        out[ok ? a : 0] = 0;
    }
    // The wide copy is wiped on every path that read it.
    SecureZeroMemory(wide, sizeof(wide));
    return ok;
}

// Overwrites the edit's text with a filler of the same length, then empties
// it.
void WipeEdit(HWND edit) {
    if (edit == nullptr || !IsWindow(edit)) {
        return;
    }
    // The filler is capped at 1024 characters, the size of the local buffer.
    int n = GetWindowTextLengthW(edit);
    if (n > 0) {
        WCHAR filler[kEditReadChars];
        if (n > static_cast<int>(kEditReadChars) - 1) {
            n = kEditReadChars - 1;
        }
        for (int i = 0; i < n; i++) {
            filler[i] = L'#';
        }
        filler[n] = 0;
        SendMessageW(edit, EM_SETREADONLY, FALSE, 0);
        SetWindowTextW(edit, filler);
    }
    SetWindowTextW(edit, L"");
}

// Wipes both PIN buffers, reads the edits into local buffers, lets PinCheckTexts judge them and
// copies them out only when accepted, so a rejected entry leaves the buffers empty.
uint32_t PinDlgCheckInput(PinDialogState* st) {
    // pin1 is always needed; the change dialog also needs pin2.
    if (st == nullptr || st->pin1 == nullptr || (st->dialogId == IDD_CHANGE_PIN && st->pin2 == nullptr)) {
        return kExtUiInternalError;
    }
    ii_alg::Wipe(st->pin1, kPinBufferBytes);
    if (st->pin2 != nullptr) {
        ii_alg::Wipe(st->pin2, kPinBufferBytes);
    }
    const bool change = st->dialogId == IDD_CHANGE_PIN;
    char first[kEditReadChars];
    char second[kEditReadChars];
    char third[kEditReadChars];
    int firstIdx = change ? 0 : 0;
    HWND firstEdit = GetDlgItem(st->hwnd, change ? IDC_OLD_PIN : IDC_PIN);
    bool okFirst = ReadPinEdit(firstEdit, &st->contexts[firstIdx], first, sizeof(first));
    bool okSecond = false;
    bool okThird = false;
    // New and confirm are read only when the old PIN was; any edit not read goes to PinCheckTexts
    // as null.
    if (change && okFirst) {
        okSecond = ReadPinEdit(GetDlgItem(st->hwnd, IDC_NEW_PIN), &st->contexts[1], second, sizeof(second));
        okThird = ReadPinEdit(GetDlgItem(st->hwnd, IDC_CONFIRM_PIN), &st->contexts[2], third, sizeof(third));
    }
    uint32_t rc = PinCheckTexts(change, st->minLen, st->maxLen, okFirst ? first : nullptr,
                                okSecond ? second : nullptr, okThird ? third : nullptr);
    if (rc == kPinCheckAccepted) {
        // Both fit: the maximum length is at most 20.
        strcpy(st->pin1, first);
        if (change) {
            strcpy(st->pin2, second);
        }
    }
    // The local copies are wiped whatever the result.
    SecureZeroMemory(first, sizeof(first));
    SecureZeroMemory(second, sizeof(second));
    SecureZeroMemory(third, sizeof(third));
    return rc;
}

// Buttons are 75 by 23, scaled. In the PIN dialog Cancel mirrors OK, 120 from the right edge: a
// 300-wide client puts it at x 180.
void PlaceButtons(PinDialogState* st, int y) {
    HWND ok = GetDlgItem(st->hwnd, IDC_OK);
    HWND cancel = GetDlgItem(st->hwnd, IDC_CANCEL);
    RECT rc;
    GetClientRect(st->hwnd, &rc);
    const int w = ScaleX(st, 75);
    const int h = ScaleY(st, 23);
    // With one button, OK is centred in the PIN dialog or put at x 120 in the change dialog, and
    // Cancel is shrunk to nothing and disabled.
    if (st->singleButton) {
        int x = st->dialogId == IDD_CHANGE_PIN ? ScaleX(st, 120) : (rc.right - w) / 2;
        SetWindowPos(ok, nullptr, x, y, w, h, SWP_NOZORDER);
        SetWindowPos(cancel, nullptr, 0, 0, 0, 0, SWP_NOZORDER);
        EnableWindow(cancel, FALSE);
    } else if (st->dialogId == IDD_CHANGE_PIN) {
        SetWindowPos(ok, nullptr, ScaleX(st, 45), y, w, h, SWP_NOZORDER);
        SetWindowPos(cancel, nullptr, ScaleX(st, 195), y, w, h, SWP_NOZORDER);
    } else {
        SetWindowPos(ok, nullptr, ScaleX(st, 45), y, w, h, SWP_NOZORDER);
        SetWindowPos(cancel, nullptr, rc.right - ScaleX(st, 45 + 75), y, w, h, SWP_NOZORDER);
    }
}

// Stacks the three label/edit rows below the optional notice, then the buttons, and fits the
// window height to them.
void LayoutChangePin(PinDialogState* st) {
    HWND notice = GetDlgItem(st->hwnd, IDC_HEADING);
    RECT rc;
    GetClientRect(st->hwnd, &rc);
    int rowTop = ScaleY(st, 57);
    // The first-use notice starts at y 51, 66 high for English and 53 otherwise; the rows begin 6
    // below it. Without it, the notice is hidden and rows start at 57.
    if (st->firstUse) {
        int h = ScaleY(st, st->language == kExtUiLangEnglish ? 66 : 53);
        SetWindowPos(notice, nullptr, ScaleX(st, 18), ScaleY(st, 51), rc.right - ScaleX(st, 36), h, SWP_NOZORDER);
        ShowWindow(notice, SW_SHOW);
        rowTop = ScaleY(st, 51) + h + ScaleY(st, 6);
    } else {
        ShowWindow(notice, SW_HIDE);
    }
    const int labels[3] = {IDC_LABEL_OLD, IDC_LABEL_NEW, IDC_LABEL_CONFIRM};
    int y = rowTop;
    for (int i = 0; i < 3; i++) {
        SetWindowPos(GetDlgItem(st->hwnd, labels[i]), nullptr, ScaleX(st, 10), y, ScaleX(st, 110), ScaleY(st, 23),
                     SWP_NOZORDER);
        SetWindowPos(GetDlgItem(st->hwnd, kPinEditIds[i]), nullptr, ScaleX(st, 128), y, ScaleX(st, 143),
                     ScaleY(st, 23), SWP_NOZORDER);
        // Rows are 23 high with 6 between. At 96 DPI without notice they sit at 57, 86 and 115,
        // the buttons at 154, and the window is 154 + 23 + 16 = 193 high.
        y += ScaleY(st, 23);
        if (i < 2) {
            y += ScaleY(st, 6);
        }
    }
    int buttonsY = y + ScaleY(st, 16);
    PlaceButtons(st, buttonsY);
    // The dialog ends 16 below the buttons.
    RECT wr;
    GetWindowRect(st->hwnd, &wr);
    int height = buttonsY + ScaleY(st, 23) + ScaleY(st, 16);
    SetWindowPos(st->hwnd, nullptr, 0, 0, wr.right - wr.left, height, SWP_NOMOVE | SWP_NOZORDER);
}

// Sets texts, edits and layout for the PIN or change-PIN dialog; any other dialog id gets a close
// posted with the close-box markers, which PinDlgProc ends as user-cancelled.
void InitPinDialog(PinDialogState* st, HWND hwnd) {
    DlgCommonInit(st, hwnd);
    FennowTrace("pblkPinDlgParam->m_phWnd =0x%08x, *pblkPinDlgParam->m_phWnd=0x%08x\n",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(st->phWnd)),
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(st->phWnd != nullptr ? *st->phWnd : nullptr)));
    GetScreenDpi(hwnd, &st->dpiX, &st->dpiY);
    const uint8_t lang = st->language;
    HWND firstEdit = nullptr;
    if (st->dialogId == IDD_PIN) {
        WCHAR heading[128];
        // _snwprintf does not terminate a truncated result, so the last character is set by hand.
        _snwprintf(heading, 127, UiTextW(lang, 3), st->minLen, st->maxLen);
        heading[127] = 0;
        SetDlgItemTextW(hwnd, IDC_HEADING, heading);
        SetDlgItemTextW(hwnd, IDC_PIN_LABEL, UiTextW(lang, 4));
        SetDlgItemTextW(hwnd, IDC_OK, UiTextW(lang, 32));
        SetDlgItemTextW(hwnd, IDC_CANCEL, UiTextW(lang, st->lostPin ? 39 : 33));
        SetWindowTextW(hwnd, UiTextW(lang, 2));
        st->ok.Attach(GetDlgItem(hwnd, IDC_OK));
        st->cancel.Attach(GetDlgItem(hwnd, IDC_CANCEL));
        firstEdit = GetDlgItem(hwnd, IDC_PIN);
        // EM_LIMITTEXT stops typing beyond maxLen characters.
        SendMessageW(firstEdit, EM_LIMITTEXT, st->maxLen, 0);
        st->edits[0].Attach(firstEdit, &st->contexts[0], st->maxLen);
        PlaceButtons(st, ScaleY(st, 130));
    } else if (st->dialogId == IDD_CHANGE_PIN) {
        SetDlgItemTextW(hwnd, IDC_HEADING, UiTextW(lang, st->noticeTextId));
        SetDlgItemTextW(hwnd, IDC_LABEL_OLD, UiTextW(lang, 8));
        SetDlgItemTextW(hwnd, IDC_LABEL_NEW, UiTextW(lang, 9));
        SetDlgItemTextW(hwnd, IDC_LABEL_CONFIRM, UiTextW(lang, 10));
        SetDlgItemTextW(hwnd, IDC_OK, UiTextW(lang, 32));
        SetDlgItemTextW(hwnd, IDC_CANCEL, UiTextW(lang, 33));
        SetWindowTextW(hwnd, UiTextW(lang, 6));
        st->ok.Attach(GetDlgItem(hwnd, IDC_OK));
        st->cancel.Attach(GetDlgItem(hwnd, IDC_CANCEL));
        for (int i = 0; i < 3; i++) {
            HWND e = GetDlgItem(hwnd, kPinEditIds[i]);
            SendMessageW(e, EM_LIMITTEXT, st->maxLen, 0);
            st->edits[i].Attach(e, &st->contexts[i], st->maxLen);
        }
        firstEdit = GetDlgItem(hwnd, IDC_OLD_PIN);
        LayoutChangePin(st);
    } else {
        PostMessageW(hwnd, WM_CLOSE, kCloseBoxMarkerW, kCloseBoxMarkerL);
    }
    st->closeRect = SkinCloseBoxRect(hwnd);
    CenterTopmost(hwnd);
    // OK holds the focus only until the posted WM_NEXTDLGCTL below moves it to the first edit.
    SetFocus(GetDlgItem(hwnd, IDC_OK));
    if (firstEdit != nullptr) {
        // The edit takes the focus once the dialog is shown and active, so
        // the secure-input library sees one focus gain, not the flicker of
        // the activation.
        PostMessageW(hwnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(firstEdit), TRUE);
    }
    if (st->usedOwner != nullptr) {
        UpdateWindow(st->usedOwner);
    }
}

INT_PTR CALLBACK PinDlgProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_INITDIALOG) {
        SetWindowLongPtrW(hwnd, DWLP_USER, lp);
        InitPinDialog(reinterpret_cast<PinDialogState*>(lp), hwnd);
        // FALSE because the focus was set by InitPinDialog.
        return FALSE;
    }
    PinDialogState* st = reinterpret_cast<PinDialogState*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    if (st == nullptr) {
        // Without a state, any command ends the dialog with kExtUiInternalError.
        if (msg == WM_COMMAND) {
            EndDialog(hwnd, static_cast<INT_PTR>(static_cast<int32_t>(kExtUiInternalError)));
            return TRUE;
        }
        return FALSE;
    }
    INT_PTR ret = 0;
    switch (msg) {
    case WM_COMMAND:
        switch (LOWORD(wp)) {
        case kExtUiCmdCallerCancel:
            DlgTraceCallerCancel(st, kExtUiCallerCancelled);
            return TRUE;
        case IDC_OK:
            // The check result becomes the dialog result, which the loops read from RunDialog to
            // accept the entry or show a rule message.
            DlgEnd(st, PinDlgCheckInput(st));
            return TRUE;
        case IDC_CANCEL:
            // With a single button, Cancel does nothing.
            if (!st->singleButton) {
                DlgEnd(st, kExtUiUserCancelled);
            }
            return TRUE;
        default:
            return FALSE;
        }
    case WM_CLOSE:
        // Only the two marker pairs end the dialog: 1 and 1 as caller-cancelled, the close-box
        // markers as user-cancelled; a WM_CLOSE with other parameters, such as 0 and 0, is
        // swallowed.
        if (wp == 1 && lp == 1) {
            DlgEnd(st, kExtUiCallerCancelled);
        } else if (wp == kCloseBoxMarkerW && static_cast<uint32_t>(lp) == kCloseBoxMarkerL) {
            DlgEnd(st, kExtUiUserCancelled);
        }
        return TRUE;
    case WM_DESTROY:
        // The edits still exist here (children go after their parent).
        for (int id : {IDC_PIN, IDC_OLD_PIN, IDC_NEW_PIN, IDC_CONFIRM_PIN}) {
            WipeEdit(GetDlgItem(hwnd, id));
        }
        // Secure input ends only after every edit was overwritten; FALSE then leaves the rest of
        // WM_DESTROY to the dialog manager.
        for (SecureInputContext& c : st->contexts) {
            SecureInputEnd(&c);
        }
        DlgCommonMessage(st, hwnd, msg, wp, lp, &ret);
        return FALSE;
    default:
        break;
    }
    if (DlgCommonMessage(st, hwnd, msg, wp, lp, &ret)) {
        SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, ret);
        return msg == WM_CTLCOLORSTATIC ? ret : TRUE;
    }
    return FALSE;
}

// Per-call data shared by the loop passes: the transfer key derived once, the normalised language
// and the current PIN rules; the destructor wipes the key on every return.
struct PinCall {
    PinDlgParam* param;
    uint8_t key[kPinTransferKeyBytes];
    uint8_t language;
    PinKindRules rules;

    ~PinCall() { ii_alg::Wipe(key, sizeof(key)); }
};

uint32_t StartPinCall(PinCall* call) {
    // A failure here returns before the secure-input library is loaded.
    uint32_t rc = CreatePinTransferKey(call->param->callerRandom, call->param->dialogRandom, call->key);
    if (rc != kExtUiOk) {
        return rc;
    }
    // Loaded once per call, as the callers' dialogs always were.
    SecureInputLoadLibrary();
    call->language = NormaliseUiLanguage(call->param->language);
    return kExtUiOk;
}

// Formats text textId, with the rule's minimum and maximum when withRange is set, into at most 159
// characters, and shows it in an OK box with the exclamation icon and beep; the box's result is
// returned.
uint32_t ShowRuleMessage(PinCall* call, uint32_t textId, bool withRange) {
    WCHAR text[160];
    if (withRange) {
        _snwprintf(text, 159, UiTextW(call->language, textId), call->rules.minLen, call->rules.maxLen);
        text[159] = 0;
    } else {
        lstrcpynW(text, UiTextW(call->language, textId), 160);
    }
    return RunMessageBox(text, call->language, call->param->owner, MB_ICONEXCLAMATION | MB_OK, call->param->m_phWnd);
}

bool OwnerGone(const PinDlgParam* p) {
    // A null owner never counts as gone.
    return p->owner != nullptr && !IsWindow(p->owner);
}

// Fills the fields both PIN dialogs share; lengths come from the rules read in the current loop
// pass.
void FillState(PinDialogState* st, PinCall* call, int dialogId, int titleBase) {
    st->dialogId = dialogId;
    st->language = call->language;
    st->titleImage = titleBase + call->language - 1;
    st->phWnd = call->param->m_phWnd;
    st->goneResult = kExtUiCallerCancelled;
    st->minLen = call->rules.minLen;
    st->maxLen = call->rules.maxLen;
}

}  // namespace

uint32_t WINAPI ExtUiGetPin(PinDlgParam* param, uint8_t* encPin, uint8_t* encPinLen) {
    if (param == nullptr || encPin == nullptr || encPinLen == nullptr) {
        return kExtUiBadParameter;
    }
    PinCall call;
    call.param = param;
    uint32_t rc = StartPinCall(&call);
    if (rc != kExtUiOk) {
        return rc;
    }
    *encPinLen = 0;
    char pin[kPinBufferBytes];
    memset(pin, 0, sizeof(pin));
    // The filter stays on for the whole loop; every break leads to the single exit below, which
    // wipes the PIN and turns it off.
    SetForeignHookFilter(true);
    for (;;) {
        // The rules are read again on each pass, so a bad PIN kind ends the call before any
        // dialog.
        if (!GetPinKindRules(param->pinKind, &call.rules)) {
            rc = kExtUiBadPinKind;
            break;
        }
        if (OwnerGone(param)) {
            rc = kExtUiCallerCancelled;
            break;
        }
        {
            // The dialog state lives only inside this block, so its contexts are wiped before any
            // message box.
            PinDialogState st;
            FillState(&st, &call, IDD_PIN, IDB_TITLE_PIN_1);
            // A nonzero flag hides the close box and switches the Cancel text.
            st.noCloseBox = st.lostPin = param->flag != 0;
            st.pin1 = pin;
            rc = RunDialog(&st, param->owner, PinDlgProc);
        }
        Sleep(200);
        if (rc == kPinCheckAccepted) {
            // Each character must lie between 32 and 126; otherwise the PIN is wiped, the kind's
            // charset message is shown and the dialog comes back.
            if (IsPinInRange(pin, 32, 126)) {
                // TripleDesEncryptPadded returns the cipher length, or 0 on failure, which becomes
                // kExtUiInternalError.
                uint32_t n = TripleDesEncryptPadded(call.key, reinterpret_cast<const uint8_t*>(pin),
                                                    static_cast<uint32_t>(strlen(pin)), encPin);
                if (n == 0) {
                    rc = kExtUiInternalError;
                } else {
                    *encPinLen = static_cast<uint8_t>(n);
                }
                break;
            }
            ii_alg::Wipe(pin, sizeof(pin));
            ShowRuleMessage(&call, call.rules.charsetTextId, false);
            continue;
        }
        // A length failure shows text 5 with the allowed range and shows the dialog again.
        if (rc == kPinCheckLength) {
            ShowRuleMessage(&call, 5, true);
            continue;
        }
        // Any other result, such as a cancel or an error, ends the call with that result.
        break;
    }
    ii_alg::Wipe(pin, sizeof(pin));
    SetForeignHookFilter(false);
    return rc;
}

namespace {

// Same loop as ExtUiGetPin for two PINs: each rejected entry gets a rule message and the dialog
// again; firstUse keeps a single button, no close box and the notice, and reopens the dialog on a
// user cancel.
uint32_t RunChangePin(PinDlgParam* param, uint8_t* encOld, uint8_t* encOldLen, uint8_t* encNew, uint8_t* encNewLen,
                      bool firstUse) {
    if (param == nullptr || encOld == nullptr || encOldLen == nullptr || encNew == nullptr || encNewLen == nullptr) {
        return kExtUiBadParameter;
    }
    PinCall call;
    call.param = param;
    uint32_t rc = StartPinCall(&call);
    if (rc != kExtUiOk) {
        return rc;
    }
    *encOldLen = 0;
    *encNewLen = 0;
    char oldPin[kPinBufferBytes];
    char newPin[kPinBufferBytes];
    memset(oldPin, 0, sizeof(oldPin));
    memset(newPin, 0, sizeof(newPin));
    SetForeignHookFilter(true);
    for (;;) {
        if (!GetPinKindRules(param->pinKind, &call.rules)) {
            rc = kExtUiBadPinKind;
            break;
        }
        if (OwnerGone(param)) {
            rc = kExtUiCallerCancelled;
            break;
        }
        {
            PinDialogState st;
            FillState(&st, &call, IDD_CHANGE_PIN, IDB_TITLE_CHANGE_1);
            st.noCloseBox = st.singleButton = st.firstUse = firstUse;
            st.noticeTextId = call.rules.firstUseTextId;
            st.pin1 = oldPin;
            st.pin2 = newPin;
            rc = RunDialog(&st, param->owner, PinDlgProc);
        }
        uint32_t message = 0;
        bool withRange = false;
        if (rc == kPinCheckAccepted) {
            // ChangePinRuleMessage returns 0 when the pair is acceptable, or the id of the text to
            // show.
            message = ChangePinRuleMessage(oldPin, newPin, param->pinKind);
            if (message == 0) {
                uint32_t n1 = TripleDesEncryptPadded(call.key, reinterpret_cast<const uint8_t*>(oldPin),
                                                     static_cast<uint32_t>(strlen(oldPin)), encOld);
                // The new PIN is encrypted only when the old one was; if either fails, both
                // outputs are wiped over kPinTransferMaxCipher and the call fails.
                uint32_t n2 = n1 == 0 ? 0
                                      : TripleDesEncryptPadded(call.key, reinterpret_cast<const uint8_t*>(newPin),
                                                               static_cast<uint32_t>(strlen(newPin)), encNew);
                if (n1 == 0 || n2 == 0) {
                    ii_alg::Wipe(encOld, kPinTransferMaxCipher);
                    ii_alg::Wipe(encNew, kPinTransferMaxCipher);
                    rc = kExtUiInternalError;
                } else {
                    *encOldLen = static_cast<uint8_t>(n1);
                    *encNewLen = static_cast<uint8_t>(n2);
                }
                break;
            }
        } else if (rc == kPinCheckLength) {
            // Message texts: 5 with range for a length failure, 11 for a mismatched confirmation,
            // 12 for a new PIN equal to the old one.
            message = 5;
            withRange = true;
        } else if (rc == kPinCheckMismatch) {
            message = 11;
        } else if (rc == kPinCheckSameAsOld) {
            message = 12;
        } else if (rc == kExtUiUserCancelled && firstUse) {
            continue;
        } else {
            break;
        }
        // Both PINs are wiped before the message, and a caller cancel during it ends the call.
        ii_alg::Wipe(oldPin, sizeof(oldPin));
        ii_alg::Wipe(newPin, sizeof(newPin));
        if (ShowRuleMessage(&call, message, withRange) == kExtUiCallerCancelled) {
            rc = kExtUiCallerCancelled;
            break;
        }
    }
    ii_alg::Wipe(oldPin, sizeof(oldPin));
    ii_alg::Wipe(newPin, sizeof(newPin));
    SetForeignHookFilter(false);
    return rc;
}

}  // namespace

uint32_t WINAPI ExtUiChangePin(PinDlgParam* param, uint8_t* encOld, uint8_t* encOldLen, uint8_t* encNew,
                               uint8_t* encNewLen) {
    // Normal change-PIN dialog: both buttons and a close box.
    return RunChangePin(param, encOld, encOldLen, encNew, encNewLen, false);
}

uint32_t WINAPI ExtUiChangePinFirstUse(PinDlgParam* param, uint8_t* encOld, uint8_t* encOldLen, uint8_t* encNew,
                                       uint8_t* encNewLen) {
    // First-use variant: single button, notice shown, and a cancel brings the dialog back.
    return RunChangePin(param, encOld, encOldLen, encNew, encNewLen, true);
}
