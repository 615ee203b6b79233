// A peer process for the remote robot's and the harness's tests: a
// top-level window with a tree view (control 1001, or the id after
// "--tree-id"), a static (1010; with "--env NAME" it shows that variable's
// value) and a button (1011), showing Chinese and English texts; the
// command 32772 closes it. Posted commands: 500 shows a popup menu (its
// answer lands in the window's title as "menu:<id>"), 501 replaces the
// tree's second root. Its menu resource 134 is read by the tests from its file. Runs until the window is closed or 30 s have passed.
#include <windows.h>

#include <commctrl.h>
#include <stdlib.h>
#include <string.h>

namespace {

// The tree's child id; main may replace it from "--tree-id" before the tree is created, because
// the id is fixed at creation.
int g_treeId = 1001;
const int kStatic = 1010;
const int kButton = 1011;
// Used by Add, FillTree and command 501; null until main creates the tree.
HWND g_tree = nullptr;

// Appends an item as the last child of parent (TVI_ROOT for a top-level item) with its text and
// data value; returns the new item's handle.
HTREEITEM Add(HTREEITEM parent, const wchar_t* text, LPARAM data) {
    TVINSERTSTRUCTW ins = {};
    ins.hParent = parent;
    ins.hInsertAfter = TVI_LAST;
    ins.item.mask = TVIF_TEXT | TVIF_PARAM;
    ins.item.pszText = const_cast<wchar_t*>(text);
    ins.item.lParam = data;
    return reinterpret_cast<HTREEITEM>(SendMessageW(g_tree, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&ins)));
}

void FillTree() {
    // Two roots: the first has a certificate child with two detail lines, the second has one
    // child; each item carries its own lParam value that a reader of the tree can fetch.
    HTREEITEM a = Add(TVI_ROOT, L"QEVKey(Velmo:000000123)", static_cast<LPARAM>(0x80000001u));
    HTREEITEM cert = Add(a, L"张三 证书", static_cast<LPARAM>(0x00010200u));
    Add(cert, L"Number:0A1B", 0);
    Add(cert, L"2026-01-01 - 2027-01-01", 0);
    HTREEITEM b = Add(TVI_ROOT, L"QEVAutoKeyII(測試:SN2)", static_cast<LPARAM>(0x20000002u));
    Add(b, L"Unrecognized Velmo", 7);
    // Only the first root is expanded and its certificate child is selected, so the tree starts
    // with a known caret.
    SendMessageW(g_tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(a));
    SendMessageW(g_tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(cert));
}

void ShowMenu(HWND hwnd) {
    // The first popup of the executable's own menu resource 134 is shown, with the texts of 32771
    // and 32772 replaced at run time and 32771 made the default item.
    HMENU bar = LoadMenuW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(134));
    HMENU popup = GetSubMenu(bar, 0);
    ModifyMenuW(popup, 32771, MF_BYCOMMAND | MF_STRING, 32771, L"显示窗口");
    ModifyMenuW(popup, 32772, MF_BYCOMMAND | MF_STRING, 32772, L"退出");
    SetMenuDefaultItem(popup, 32771, FALSE);
    // SetForegroundWindow before the menu and the posted WM_NULL after it are the usual pair that
    // lets a popup menu close when focus moves away.
    SetForegroundWindow(hwnd);
    // With TPM_RETURNCMD the chosen id is returned rather than sent as WM_COMMAND; a dismissed
    // menu gives 0, so the title becomes "menu:0".
    UINT id = TrackPopupMenu(popup, TPM_RETURNCMD | TPM_NONOTIFY, 100, 100, 0, hwnd, nullptr);
    PostMessageW(hwnd, WM_NULL, 0, 0);
    // Destroying the bar also frees its popup, so popup is not used after this line.
    DestroyMenu(bar);
    wchar_t title[32];
    wsprintfW(title, L"menu:%u", id);
    SetWindowTextW(hwnd, title);
}

LRESULT CALLBACK PeerProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_COMMAND && LOWORD(wp) == 500) {
        ShowMenu(hwnd);
        return 0;
    }
    if (msg == WM_COMMAND && LOWORD(wp) == 501) {
        // Deletes the second root with its children and appends a new root, so the tree again has
        // two roots, with the new one last.
        HTREEITEM first = reinterpret_cast<HTREEITEM>(SendMessageW(g_tree, TVM_GETNEXTITEM, TVGN_ROOT, 0));
        HTREEITEM second = reinterpret_cast<HTREEITEM>(
            SendMessageW(g_tree, TVM_GETNEXTITEM, TVGN_NEXT, reinterpret_cast<LPARAM>(first)));
        SendMessageW(g_tree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(second));
        Add(TVI_ROOT, L"QEVAutoKey(新:SN3)", static_cast<LPARAM>(0x40000003u));
        return 0;
    }
    // The popup returns its choice instead of sending it, so this path runs only when 32772
    // arrives as a message from outside.
    if (msg == WM_COMMAND && LOWORD(wp) == 32772) {
        DestroyWindow(hwnd);
        return 0;
    }
    if (msg == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

int main(int argc, char** argv) {
    wchar_t labelText[512] = L"证书 Certificates";
    // Options are read as pairs, so a trailing option without a value is ignored and an unknown
    // option is skipped together with its following word.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--tree-id") == 0) {
            g_treeId = atoi(argv[i + 1]);
        } else if (strcmp(argv[i], "--env") == 0) {
            wchar_t name[128];
            MultiByteToWideChar(CP_ACP, 0, argv[i + 1], -1, name, 128);
            // An unset variable shows "(unset)".
            if (GetEnvironmentVariableW(name, labelText, 512) == 0) {
                lstrcpyW(labelText, L"(unset)");
            }
        }
    }
    INITCOMMONCONTROLSEX icc = {sizeof(icc), ICC_TREEVIEW_CLASSES};
    InitCommonControlsEx(&icc);
    WNDCLASSW wc = {};
    wc.lpfnWndProc = PeerProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = L"RemoteUiPeer";
    RegisterClassW(&wc);
    // A popup-style window without a caption, at a fixed place and size; "remote peer" stays its
    // title until command 500 rewrites it.
    HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"remote peer", WS_POPUP | WS_VISIBLE | WS_BORDER, 40, 40, 420,
                                300, nullptr, nullptr, wc.hInstance, nullptr);
    if (hwnd == nullptr) {
        return 1;
    }
    HFONT font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    g_tree = CreateWindowExW(WS_EX_CLIENTEDGE, WC_TREEVIEWW, L"",
                             WS_CHILD | WS_VISIBLE | TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT |
                                 TVS_SHOWSELALWAYS,
                             10, 10, 260, 270, hwnd, reinterpret_cast<HMENU>(static_cast<INT_PTR>(g_treeId)),
                             wc.hInstance, nullptr);
    HWND label = CreateWindowExW(0, L"Static", labelText, WS_CHILD | WS_VISIBLE, 280, 10, 130, 20, hwnd,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(kStatic)), wc.hInstance, nullptr);
    HWND button = CreateWindowExW(0, L"Button", L"确定", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 300, 240, 90, 26,
                                  hwnd, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kButton)), wc.hInstance, nullptr);
    SendMessageW(g_tree, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    SendMessageW(label, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    SendMessageW(button, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    FillTree();
    // A thread timer with no window: its WM_TIMER comes with a null hwnd, and the loop ends on it
    // after 30 s, so the peer ends even when no one closes it.
    SetTimer(nullptr, 0, 30000, nullptr);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == WM_TIMER && msg.hwnd == nullptr) {
            break;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}
