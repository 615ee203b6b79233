// The UI robot across processes: a test drives a program that runs as a
// process of its own, through window messages only. It finds the program's
// top-level windows by process id and control id, reads its tree view
// (item handles walked with TVM_GETNEXTITEM, TVM_GETITEMW into a block
// allocated in the program's process), reads the popup menu it shows, and
// takes and checks screenshots of its windows. Typing and pressing buttons
// need nothing new: uirobot::TypeChars and PressButton post their messages,
// which cross processes as they are.
//
// The tree reader needs a program of the test's own bitness (TVITEMW and
// the item data are pointer-sized); the tests pair an x64 test with the x64
// build of the program and an x86 test with the x86 one.
#pragma once

#include <windows.h>

#include <commctrl.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/extui/screenshot.h"

namespace remoteui {

// Calls cond every 10 ms until it returns true or ms have passed; true when
// it did. The one wait of the remote robot: a bound, never a sleep.
bool WaitUntil(const std::function<bool()>& cond, DWORD ms);

// A top-level window of process pid holding a child with controlId
// (controlId 0: any top-level window of the process); visibleOnly skips
// hidden ones. Null when there is none.
HWND FindProcessWindow(DWORD pid, int controlId, bool visibleOnly);
// The same, waited for up to ms.
HWND WaitProcessWindow(DWORD pid, int controlId, bool visibleOnly, DWORD ms);
// A top-level window of process pid of window class cls ("#32768" for a
// popup menu, "#32770" for a dialog); visible ones only.
HWND FindProcessWindowByClass(DWORD pid, const wchar_t* cls);

// One item of a tree view as read from outside.
struct TreeItem {
    std::wstring text;
    uint32_t data = 0;  // the item's lParam (the tool's item data fits 32 bits)
    bool selected = false;
    bool expanded = false;
    HTREEITEM handle = nullptr;  // for TVM_SELECTITEM, TVM_EXPAND, ... sent to the tree
    std::vector<TreeItem> children;
};

// Reads the whole tree of the tree view control tree (a window of another
// process, or of this one) in display order. False, with *error saying
// why, when the process cannot be opened, its memory not reached or an
// item not read.
bool ReadTree(HWND tree, std::vector<TreeItem>* out, std::string* error);
// The selected item (TVGN_CARET) without its children; false when none is
// selected or it cannot be read.
bool SelectedItem(HWND tree, TreeItem* out);
// The tree as indented UTF-8 lines "text [data hex] (sel, open)", for a
// failure message and for comparing with an expected list.
std::string FormatTree(const std::vector<TreeItem>& items);

// One item of a menu as read from outside.
struct MenuItem {
    uint32_t id = 0;  // 0 for a separator, 0xFFFFFFFF for a submenu
    std::wstring text;
};

// True while process pid shows a popup menu (its "#32768" window).
bool MenuShown(DWORD pid);
// The items of the popup menu that process pid shows now (its "#32768"
// window, MN_GETHMENU, then the menu functions on that handle). Windows
// answers for a menu of another process; Wine's user32 refuses a menu
// handle of another process (GetMenuItemCount answers -1), so there this
// gives false with the menu shown. Tests under Wine read the layout from
// the program's menu resource (ReadMenuResource) and the texts the program
// gives its items from its text table, and check with MenuShown that the
// menu came.
bool ReadShownMenu(DWORD pid, std::vector<MenuItem>* out);
// The items of pop-up popup (0-based) of menu resource menuId in a
// program's file, loaded as data; false when there is no such menu.
bool ReadMenuResource(const std::wstring& file, int menuId, int popup, std::vector<MenuItem>* out);
// Ends the popup menu process pid shows (WM_CANCELMODE to its owner, Esc
// to the menu window); true when it is gone within ms.
bool CloseShownMenu(DWORD pid, DWORD ms);

// A screenshot of a window of another process: its rectangle copied from
// the screen DC, with the window brought to the top first and grabbed
// until two grabs in a row agree. Under Wine and Xvfb a BitBlt from the
// screen DC or from the foreign window's own DC gives the same pixels,
// while PrintWindow gives a blank image (the WM_PRINT it sends draws into
// a DC of the other process); the screen DC is also what Windows shows.
// False when the window stays hidden (2 s) or nothing could be copied.
bool CaptureRemote(HWND hwnd, uishot::Image* out);
// The automatic check of a window's screenshot taken from outside: every
// visible static or button child with text shows dark pixels in its
// rectangle, and every character of its text has a glyph in a font the
// test creates of face and charset (font linking followed), since a font
// handle of another process means nothing here: the caller names the face
// of the program's dialog font. "" when it passes.
std::string CheckRemoteWindow(HWND hwnd, const uishot::Image& img, const wchar_t* face, int charset);

// Text of a window of any process (WM_GETTEXT crosses processes).
std::wstring RemoteText(HWND hwnd);

// UTF-8 of a UTF-16 text, for messages and comparisons.
std::string Utf8(const std::wstring& text);

}  // namespace remoteui
