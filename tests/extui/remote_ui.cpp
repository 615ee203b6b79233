/*
 * Drives windows of another process through messages and cross-process memory. Windows are found
 * by enumerating top-level windows and matching the process id with either a child control id or a
 * class name. Tree reading opens the tree's process and allocates one block there: a TVITEMW
 * followed by a text buffer. That block is reused for every item: the request is written in,
 * TVM_GETITEMW fills it inside that process, and the result is read back. Menus are read from the
 * shown popup window or from a resource, screenshots are grabbed from the screen until two grabs
 * agree, and every send has a timeout.
 */
#include "tests/extui/remote_ui.h"

#include <commctrl.h>

#include <stdio.h>

namespace remoteui {

namespace {

// Each SendMessageTimeoutW waits at most this long, and with SMTO_ABORTIFHUNG it gives up early on
// a target that is not responding.
const DWORD kSendTimeoutMs = 3000;
const size_t kMaxTreeItems = 20000;  // a bound against a tree that changes under the walk
// Text room for one tree item in characters; the block and the local buffer hold one more for the
// terminator.
const int kTextChars = 520;

// Passed through EnumWindows to FindProc: the pid and filters go in, and found comes out, null
// until a window matches.
struct FindArgs {
    DWORD pid;
    int controlId;
    bool visibleOnly;
    const wchar_t* cls;
    HWND found;
};

BOOL CALLBACK FindProc(HWND hwnd, LPARAM lp) {
    FindArgs* a = reinterpret_cast<FindArgs*>(lp);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    // Windows of other processes, and hidden ones when visibleOnly is set, are passed over;
    // returning TRUE keeps the enumeration going.
    if (pid != a->pid || (a->visibleOnly && !IsWindowVisible(hwnd))) {
        return TRUE;
    }
    // When a class is given it decides alone and controlId is ignored; the comparison ignores
    // case.
    if (a->cls != nullptr) {
        wchar_t cls[64];
        if (GetClassNameW(hwnd, cls, 64) > 0 && lstrcmpiW(cls, a->cls) == 0) {
            a->found = hwnd;
            return FALSE;
        }
        return TRUE;
    }
    // GetDlgItem looks only at direct children, so the control must sit right under the top-level
    // window; FALSE stops at the first match.
    if (a->controlId == 0 || GetDlgItem(hwnd, a->controlId) != nullptr) {
        a->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

// A block of memory in another process, freed with it.
class RemoteBlock {
public:
    // Address stays null when the allocation fails, and callers check it. The process handle is
    // borrowed, so it must outlive the block.
    RemoteBlock(HANDLE process, size_t size) : m_process(process) {
        m_address = VirtualAllocEx(process, nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    }
    ~RemoteBlock() {
        if (m_address != nullptr) {
            VirtualFreeEx(m_process, m_address, 0, MEM_RELEASE);
        }
    }
    // Not copyable, so the remote memory is released exactly once.
    RemoteBlock(const RemoteBlock&) = delete;
    RemoteBlock& operator=(const RemoteBlock&) = delete;
    char* Address() const { return static_cast<char*>(m_address); }

private:
    HANDLE m_process;
    void* m_address;
};

// Compares WOW64 status, which tells the bitnesses apart on a 64-bit system; a failed query leaves
// FALSE.
bool IsWow(HANDLE process) {
    BOOL wow = FALSE;
    IsWow64Process(process, &wow);
    return wow != FALSE;
}

// Reads the item itself (no children) through the block in the tree's process.
bool ReadItem(HWND tree, HANDLE process, const RemoteBlock& block, HTREEITEM item, TreeItem* out) {
    TVITEMW tv = {};
    tv.mask = TVIF_HANDLE | TVIF_TEXT | TVIF_PARAM | TVIF_STATE;
    tv.hItem = item;
    tv.stateMask = TVIS_SELECTED | TVIS_EXPANDED;
    // This points just past the TVITEMW inside the block, an address valid in the tree's process,
    // so the control writes the text there.
    tv.pszText = reinterpret_cast<LPWSTR>(block.Address() + sizeof(TVITEMW));
    tv.cchTextMax = kTextChars;
    // The text area is cleared first, so an item with no text does not read back the text left by
    // the previous item.
    wchar_t empty[1] = {0};
    SIZE_T done = 0;
    if (!WriteProcessMemory(process, block.Address(), &tv, sizeof(tv), &done) ||
        !WriteProcessMemory(process, block.Address() + sizeof(TVITEMW), empty, sizeof(empty), &done)) {
        return false;
    }
    DWORD_PTR result = 0;
    // A result of 0 means the control did not accept the item handle.
    if (SendMessageTimeoutW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(block.Address()), SMTO_ABORTIFHUNG,
                            kSendTimeoutMs, &result) == 0 ||
        result == 0) {
        return false;
    }
    std::vector<wchar_t> text(kTextChars + 1, 0);
    // The whole TVITEMW is read back for lParam and state, and kTextChars characters of text are
    // read whatever the actual length.
    if (!ReadProcessMemory(process, block.Address(), &tv, sizeof(tv), &done) ||
        !ReadProcessMemory(process, block.Address() + sizeof(TVITEMW), text.data(), kTextChars * sizeof(wchar_t),
                           &done)) {
        return false;
    }
    text[kTextChars] = 0;
    out->text = text.data();
    // lParam is narrowed to 32 bits; the header notes the program's item data fits.
    out->data = static_cast<uint32_t>(tv.lParam);
    out->selected = (tv.state & TVIS_SELECTED) != 0;
    out->expanded = (tv.state & TVIS_EXPANDED) != 0;
    out->handle = item;
    return true;
}

// A timeout returns null, which the walk treats the same as having no further item.
HTREEITEM NextItem(HWND tree, UINT code, HTREEITEM item) {
    DWORD_PTR result = 0;
    if (SendMessageTimeoutW(tree, TVM_GETNEXTITEM, code, reinterpret_cast<LPARAM>(item), SMTO_ABORTIFHUNG,
                            kSendTimeoutMs, &result) == 0) {
        return nullptr;
    }
    return reinterpret_cast<HTREEITEM>(result);
}

// The tree's process opened for the block, with the bitness checked.
HANDLE OpenTreeProcess(HWND tree, std::string* error) {
    DWORD pid = 0;
    GetWindowThreadProcessId(tree, &pid);
    // The VM rights cover allocating, writing and reading the block; the query right is needed for
    // IsWow64Process.
    HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE | PROCESS_QUERY_INFORMATION,
                                 FALSE, pid);
    if (process == nullptr) {
        *error = "cannot open the tree's process " + std::to_string(pid) + ", error " + std::to_string(GetLastError());
        return nullptr;
    }
    // TVITEMW holds pointers, so a process of the other bitness would lay the block out
    // differently.
    if (IsWow(process) != IsWow(GetCurrentProcess())) {
        *error = "the tree's process has another bitness than the test";
        CloseHandle(process);
        return nullptr;
    }
    return process;
}

// Walks depth first: each item's children are read before its next sibling, which gives display
// order. count is shared through the recursion, so the bound covers the whole tree; for example, a
// root with 3 children counts 4.
bool ReadLevel(HWND tree, HANDLE process, const RemoteBlock& block, HTREEITEM first, std::vector<TreeItem>* out,
               size_t* count, std::string* error) {
    for (HTREEITEM item = first; item != nullptr; item = NextItem(tree, TVGN_NEXT, item)) {
        // Bounds a walk that could otherwise keep going while items move under it.
        if (++*count > kMaxTreeItems) {
            *error = "more than " + std::to_string(kMaxTreeItems) + " items";
            return false;
        }
        TreeItem read;
        if (!ReadItem(tree, process, block, item, &read)) {
            *error = "an item could not be read";
            return false;
        }
        HTREEITEM child = NextItem(tree, TVGN_CHILD, item);
        if (child != nullptr && !ReadLevel(tree, process, block, child, &read.children, count, error)) {
            return false;
        }
        // Appended only after its children are filled, so each item is moved in complete.
        out->push_back(std::move(read));
    }
    return true;
}

// Two spaces per depth, then the text, the data as 8 hex digits and the flags. Example: a
// selected, expanded item at depth 1 with data 0x2A and text Name gives "  Name [0000002A] (sel,
// open)".
void FormatLevel(const std::vector<TreeItem>& items, int depth, std::string* out) {
    for (const TreeItem& item : items) {
        char data[32];
        snprintf(data, sizeof(data), " [%08X]", item.data);
        out->append(static_cast<size_t>(depth) * 2, ' ');
        *out += Utf8(item.text) + data;
        if (item.selected || item.expanded) {
            *out += " (";
            *out += item.selected ? "sel" : "";
            *out += item.selected && item.expanded ? ", " : "";
            *out += item.expanded ? "open" : "";
            *out += ")";
        }
        *out += "\n";
        FormatLevel(item.children, depth + 1, out);
    }
}

}  // namespace

bool WaitUntil(const std::function<bool()>& cond, DWORD ms) {
    DWORD start = GetTickCount();
    for (;;) {
        // cond runs before the deadline check, so it is called at least once, even with ms 0.
        if (cond()) {
            return true;
        }
        // Unsigned DWORD subtraction keeps the elapsed time right across a wrap of GetTickCount.
        if (GetTickCount() - start >= ms) {
            return false;
        }
        // Keeps this thread's own windows answering while it waits.
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        // Sleeps up to 10 ms but wakes early when input or a message arrives for this thread.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

HWND FindProcessWindow(DWORD pid, int controlId, bool visibleOnly) {
    // A null cls makes FindProc match by control id.
    FindArgs a = {pid, controlId, visibleOnly, nullptr, nullptr};
    EnumWindows(FindProc, reinterpret_cast<LPARAM>(&a));
    return a.found;
}

HWND WaitProcessWindow(DWORD pid, int controlId, bool visibleOnly, DWORD ms) {
    HWND found = nullptr;
    // The return value is not needed: found stays null on a timeout.
    WaitUntil(
        [&] {
            found = FindProcessWindow(pid, controlId, visibleOnly);
            return found != nullptr;
        },
        ms);
    return found;
}

HWND FindProcessWindowByClass(DWORD pid, const wchar_t* cls) {
    // visibleOnly is true here, so a hidden window of the class is not found.
    FindArgs a = {pid, 0, true, cls, nullptr};
    EnumWindows(FindProc, reinterpret_cast<LPARAM>(&a));
    return a.found;
}

bool ReadTree(HWND tree, std::vector<TreeItem>* out, std::string* error) {
    out->clear();
    HANDLE process = OpenTreeProcess(tree, error);
    if (process == nullptr) {
        return false;
    }
    bool ok;
    {
        // One block serves every item: a TVITEMW, then kTextChars + 1 characters of text.
        RemoteBlock block(process, sizeof(TVITEMW) + (kTextChars + 1) * sizeof(wchar_t));
        if (block.Address() == nullptr) {
            *error = "no memory in the tree's process";
            ok = false;
        } else {
            size_t count = 0;
            // TVGN_ROOT gives the first root item; for an empty tree it is null, and ReadLevel
            // succeeds with an empty out.
            ok = ReadLevel(tree, process, block, NextItem(tree, TVGN_ROOT, nullptr), out, &count, error);
        }
    }
    // Closed only after the block's scope has ended, because the block frees its memory through
    // this handle.
    CloseHandle(process);
    return ok;
}

bool SelectedItem(HWND tree, TreeItem* out) {
    std::string error;
    // The error text is dropped; only success is reported.
    HANDLE process = OpenTreeProcess(tree, &error);
    if (process == nullptr) {
        return false;
    }
    bool ok = false;
    {
        RemoteBlock block(process, sizeof(TVITEMW) + (kTextChars + 1) * sizeof(wchar_t));
        // TVGN_CARET asks for the selected item, which is null when nothing is selected.
        HTREEITEM item = NextItem(tree, TVGN_CARET, nullptr);
        if (block.Address() != nullptr && item != nullptr) {
            ok = ReadItem(tree, process, block, item, out);
        }
    }
    CloseHandle(process);
    return ok;
}

std::string FormatTree(const std::vector<TreeItem>& items) {
    std::string out;
    FormatLevel(items, 0, &out);
    return out;
}

namespace {

void ReadMenuItems(HMENU menu, std::vector<MenuItem>* out) {
    int count = GetMenuItemCount(menu);
    for (int i = 0; i < count; i++) {
        MenuItem item;
        wchar_t text[256] = {};
        // Read by position; the text stays empty for an item without one.
        GetMenuStringW(menu, static_cast<UINT>(i), text, 256, MF_BYPOSITION);
        item.text = text;
        item.id = GetMenuItemID(menu, i);
        // An entry that answers 0xFFFFFFFF without a submenu is stored as 0, while a submenu keeps
        // 0xFFFFFFFF, as MenuItem documents.
        if (item.id == 0xFFFFFFFF && GetSubMenu(menu, i) == nullptr) {
            item.id = 0;  // a separator
        }
        out->push_back(item);
    }
}

}  // namespace

bool MenuShown(DWORD pid) {
    // "#32768" is the system window class of a shown popup menu.
    return FindProcessWindowByClass(pid, L"#32768") != nullptr;
}

bool ReadShownMenu(DWORD pid, std::vector<MenuItem>* out) {
    out->clear();
    HWND menuWnd = FindProcessWindowByClass(pid, L"#32768");
    if (menuWnd == nullptr) {
        return false;
    }
    DWORD_PTR result = 0;
    // MN_GETHMENU asks the menu window for its menu handle; 0 means there is none, and a timeout
    // also fails.
    if (SendMessageTimeoutW(menuWnd, MN_GETHMENU, 0, 0, SMTO_ABORTIFHUNG, kSendTimeoutMs, &result) == 0 ||
        result == 0) {
        return false;
    }
    HMENU menu = reinterpret_cast<HMENU>(result);
    if (GetMenuItemCount(menu) < 0) {
        return false;  // Wine: a menu of another process
    }
    ReadMenuItems(menu, out);
    return true;
}

bool ReadMenuResource(const std::wstring& file, int menuId, int popup, std::vector<MenuItem>* out) {
    out->clear();
    // Loaded as a data file, so its resources can be read without running its code.
    HMODULE module = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (module == nullptr) {
        return false;
    }
    HMENU bar = LoadMenuW(module, MAKEINTRESOURCEW(menuId));
    // popup is a position in the menu bar; a position out of range gives null, and the function
    // returns false.
    HMENU sub = bar != nullptr ? GetSubMenu(bar, popup) : nullptr;
    if (sub != nullptr) {
        ReadMenuItems(sub, out);
    }
    if (bar != nullptr) {
        DestroyMenu(bar);
    }
    // The items were copied out before the menu and the module are released.
    FreeLibrary(module);
    return sub != nullptr;
}

bool CloseShownMenu(DWORD pid, DWORD ms) {
    HWND menuWnd = FindProcessWindowByClass(pid, L"#32768");
    if (menuWnd == nullptr) {
        // Having no menu shown counts as closed.
        return true;
    }
    // Posted rather than sent, so a busy menu loop cannot block this call; the wait below checks
    // the outcome.
    PostMessageW(menuWnd, WM_KEYDOWN, VK_ESCAPE, 0);
    return WaitUntil([pid] { return FindProcessWindowByClass(pid, L"#32768") == nullptr; }, ms);
}

bool CaptureRemote(HWND hwnd, uishot::Image* out) {
    // A window just shown by its program may still be on its way.
    if (!WaitUntil([hwnd] { return IsWindowVisible(hwnd) != FALSE; }, 2000)) {
        return false;
    }
    // Raised without activation, so the focus inside the program stays where the test put it.
    SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
    RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_UPDATENOW | RDW_ALLCHILDREN);
    DWORD_PTR ignored = 0;
    // The WM_NULL round trip returns only once the program's thread is handling messages again,
    // after the redraw request.
    SendMessageTimeoutW(hwnd, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, kSendTimeoutMs, &ignored);
    RECT wr;
    GetWindowRect(hwnd, &wr);
    // The whole window including its frame, in screen coordinates, which is what the screen DC
    // copy uses.
    int w = wr.right - wr.left;
    int h = wr.bottom - wr.top;
    if (w <= 0 || h <= 0) {
        return false;
    }
    auto grab = [&](uishot::Image* img) {
        HDC screen = GetDC(nullptr);
        bool ok = uishot::CopyFromDC(screen, wr.left, wr.top, w, h, img);
        ReleaseDC(nullptr, screen);
        return ok;
    };
    // The owning process paints into its own surface and hands it to the
    // display a moment later: two equal grabs in a row mean it is all there.
    uishot::Image previous;
    bool ok = false;
    // The first successful grab only sets previous; from then on, a grab equal to the one before
    // ends the wait. On a timeout the last grab is kept, so ok is true whenever any grab
    // succeeded.
    WaitUntil(
        [&] {
            uishot::Image now;
            if (!grab(&now)) {
                return false;
            }

            bool same = ok && now.pixels == previous.pixels;
            previous = std::move(now);
            ok = true;
            return same;
        },
        2000);
    if (ok) {
        *out = std::move(previous);
    }
    return ok;
}

std::string CheckRemoteWindow(HWND hwnd, const uishot::Image& img, const wchar_t* face, int charset) {
    std::string problems;
    LOGFONTW lf = {};
    // A negative height asks for a 12-pixel character height rather than a cell height.
    lf.lfHeight = -12;
    lf.lfCharSet = static_cast<BYTE>(charset);
    lstrcpynW(lf.lfFaceName, face, LF_FACESIZE);
    HFONT font = CreateFontIndirectW(&lf);
    // The lambda holds the font handle by value; the font is deleted only after the check has
    // returned.
    problems = uishot::CheckTextControls(hwnd, img, RemoteText, [font](HWND, const std::wstring& text) {
        return uishot::MissingGlyphsInFont(font, text);
    });
    DeleteObject(font);
    return problems;
}

std::wstring RemoteText(HWND hwnd) {
    DWORD_PTR len = 0;
    if (SendMessageTimeoutW(hwnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kSendTimeoutMs, &len) == 0) {
        return std::wstring();
    }
    // Two characters of room beyond the reported length; the size passed to WM_GETTEXT counts the
    // terminator.
    std::vector<wchar_t> buf(len + 2, 0);
    DWORD_PTR got = 0;
    if (SendMessageTimeoutW(hwnd, WM_GETTEXT, buf.size(), reinterpret_cast<LPARAM>(buf.data()), SMTO_ABORTIFHUNG,
                            kSendTimeoutMs, &got) == 0) {
        return std::wstring();
    }
    // The count is capped at the buffer, so text that grew between the two messages is cut instead
    // of read past the end.
    return std::wstring(buf.data(), got < buf.size() ? got : buf.size() - 1);
}

std::string Utf8(const std::wstring& text) {
    // Returns early because WideCharToMultiByte fails for a length of 0.
    if (text.empty()) {
        return std::string();
    }
    // The first call measures the UTF-8 size and the second writes it; an explicit length means no
    // terminator is counted.
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

}  // namespace remoteui
