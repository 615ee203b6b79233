// Asks the certificate registrar about the PIN-dialog style from a process
// of its own, as the providers and the certificate controls do: finds the
// first top-level window whose user data is the registrar's marker and
// sends it "WM_MESSAGE_GETPIN_STATUS" once per row of a table, each send
// bounded at 1 s like the II library's.
//
// Usage: getpin_probe [--wait <ms>] [--out <file>] [--loop <event>] [<row>...]
//   --wait  look for the window this long (default: once)
//   --out   write the lines below to this file, not to standard output
//   --loop  send the rows again and again until the named event (made by
//           the caller) is set, for at most two minutes; then one line
//           "loop <sends> <slowest ms>" instead of a line per row
//   <row>   <wParam, hex>[=<lParam, decimal>]; lParam defaults to this
//           process's id. Without rows: a set for key version 4, then
//           seven queries.
// Writes "window <handle>" and then one line per row: "<answer> <ms>"
// (the answer as a signed number, the send's time), or "timeout <ms>".
// Exit code: 0 every row answered, 2 no marked window, 3 a send failed,
// 1 bad arguments.
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace {

const uint32_t kMarker = 0x4B9DEF83u;
const UINT kSendBoundMs = 1000;
const DWORD kLoopCapMs = 120000;

struct Row {
    WPARAM wparam;
    LPARAM lparam;
};

BOOL CALLBACK FindMarked(HWND hwnd, LPARAM found) {
    if (static_cast<uint32_t>(GetWindowLongPtrA(hwnd, GWLP_USERDATA)) == kMarker) {
        *reinterpret_cast<HWND*>(found) = hwnd;
        return FALSE;
    }
    return TRUE;
}

HWND FindRegistrar(DWORD wait_ms) {
    DWORD start = GetTickCount();
    for (;;) {
        HWND found = nullptr;
        EnumWindows(&FindMarked, reinterpret_cast<LPARAM>(&found));
        if (found != nullptr || GetTickCount() - start >= wait_ms) {
            return found;
        }
        Sleep(10);
    }
}

bool ParseRow(const char* text, Row* row) {
    char* end = nullptr;
    unsigned long long w = strtoull(text, &end, 16);
    if (end == text || (*end != '\0' && *end != '=')) {
        return false;
    }
    row->wparam = static_cast<WPARAM>(w);
    row->lparam = static_cast<LPARAM>(GetCurrentProcessId());
    if (*end == '=') {
        const char* l = end + 1;
        long long v = strtoll(l, &end, 10);
        if (end == l || *end != '\0') {
            return false;
        }
        row->lparam = static_cast<LPARAM>(v);
    }
    return true;
}

// Sends one row; false when the send failed (its time in *ms).
bool Send(HWND window, UINT message, const Row& row, DWORD_PTR* answer, DWORD* ms) {
    DWORD start = GetTickCount();
    LRESULT sent = SendMessageTimeoutA(window, message, row.wparam, row.lparam, SMTO_ABORTIFHUNG | SMTO_BLOCK,
                                       kSendBoundMs, answer);
    *ms = GetTickCount() - start;
    return sent != 0;
}

// The rows over and over until stop is set: asks alongside other senders,
// whose sets and queries change the answers, so only the times count.
int Loop(HWND window, UINT message, const std::vector<Row>& rows, HANDLE stop) {
    unsigned long sends = 0;
    DWORD slowest = 0;
    const DWORD start = GetTickCount();
    while (WaitForSingleObject(stop, 0) == WAIT_TIMEOUT && GetTickCount() - start < kLoopCapMs) {
        for (const Row& row : rows) {
            DWORD_PTR answer = 0;
            DWORD ms = 0;
            const bool sent = Send(window, message, row, &answer, &ms);
            slowest = ms > slowest ? ms : slowest;
            if (!sent) {
                printf("timeout %lu after %lu sends\n", static_cast<unsigned long>(ms), sends);
                fflush(stdout);
                return 3;
            }
            ++sends;
        }
    }
    printf("loop %lu %lu\n", sends, static_cast<unsigned long>(slowest));
    fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    DWORD wait_ms = 0;
    const char* loop = nullptr;
    std::vector<Row> rows;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--wait") == 0 && i + 1 < argc) {
            wait_ms = static_cast<DWORD>(strtoul(argv[++i], nullptr, 10));
            continue;
        }
        if (strcmp(argv[i], "--loop") == 0 && i + 1 < argc) {
            loop = argv[++i];
            continue;
        }
        if (strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
            if (freopen(argv[++i], "w", stdout) == nullptr) {
                fprintf(stderr, "cannot write %s\n", argv[i]);
                return 1;
            }
            continue;
        }
        Row row;
        if (!ParseRow(argv[i], &row)) {
            fprintf(stderr, "bad row: %s\n", argv[i]);
            return 1;
        }
        rows.push_back(row);
    }
    if (rows.empty()) {
        const LPARAM pid = static_cast<LPARAM>(GetCurrentProcessId());
        rows.push_back({0x10000004, 1});
        for (int i = 0; i < 7; ++i) {
            rows.push_back({4, pid});
        }
    }
    UINT message = RegisterWindowMessageA("WM_MESSAGE_GETPIN_STATUS");
    HWND window = FindRegistrar(wait_ms);
    if (window == nullptr || message == 0) {
        printf("no window\n");
        return 2;
    }
    printf("window %p\n", static_cast<void*>(window));
    if (loop != nullptr) {
        HANDLE stop = OpenEventA(SYNCHRONIZE, FALSE, loop);
        if (stop == nullptr) {
            fprintf(stderr, "no event %s\n", loop);
            return 1;
        }
        const int rc = Loop(window, message, rows, stop);
        CloseHandle(stop);
        return rc;
    }
    for (const Row& row : rows) {
        DWORD_PTR answer = 0;
        DWORD ms = 0;
        if (!Send(window, message, row, &answer, &ms)) {
            printf("timeout %lu\n", static_cast<unsigned long>(ms));
            fflush(stdout);
            return 3;
        }
        // The answer is a 32-bit result (-1, 0, 1) in both bitnesses.
        printf("%ld %lu\n", static_cast<long>(static_cast<int32_t>(answer)), static_cast<unsigned long>(ms));
    }
    fflush(stdout);
    return 0;
}
