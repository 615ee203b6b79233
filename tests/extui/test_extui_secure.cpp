// The secure-input path with the stand-in library, the PIN canary (no copy
// of a typed PIN left in the process), the placement of the PIN dialog's
// buttons, and owners that go on another thread or in another process.
#include <gtest/gtest.h>

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "extui/ext_ui.h"
#include "extui/pin_transfer.h"
#include "libs/alg/alg_bytes.h"
#include "libs/alg/os_random.h"
#include "tests/extui/fennow_test.h"
#include "tests/extui/ui_robot.h"

using namespace fennowtest;
using uirobot::Robot;

namespace {

// Checks the PIN paths further. A copy of the Fennow module in a per-process temp folder loads
// SecLogin.dll--- from its own folder, and that library's exports FakeSecureSetPin and
// FakeSecureCalls let the test set the PIN it hands out and read the log of calls it received. The
// canary test types random PINs that it holds only masked, checks the enciphered results, and then
// scans all readable memory for a clear copy. Other tests measure the PIN dialog's buttons against
// the DPI and end dialogs by closing an owner that lives on another thread or in a peer process.
const DWORD kDeadline = 20000;

// Signatures of the two exports: set the PIN string, and copy the call log into a buffer of the
// given size.
typedef void(WINAPI* PFN_FakeSetPin)(const char*);
typedef int(WINAPI* PFN_FakeCalls)(char*, int);

// Per-process temp folder holding a copy of the Fennow module and of fake_seclogin.dll renamed
// SecLogin.dll---. The destructor deletes both and removes the folder, which works only once
// neither module is still loaded, so everything loaded from the folder must be freed before the
// object goes out of scope.
struct SecureFolder {
    std::wstring folder;
    SecureFolder() {
        wchar_t tmp[MAX_PATH];
        GetTempPathW(MAX_PATH, tmp);
        // For process 1234 the name ends in fennow_secure_1234\; the trailing backslash lets file
        // names be appended directly.
        folder = std::wstring(tmp) + L"fennow_secure_" + std::to_wstring(GetCurrentProcessId()) + L"\\";
        CreateDirectoryW(folder.c_str(), nullptr);
        // FALSE lets a copy overwrite a file left by an earlier run with the same process id.
        CopyFileW((ProgramFolder() + FennowFileName()).c_str(), (folder + FennowFileName()).c_str(), FALSE);
        CopyFileW((ProgramFolder() + L"fake_seclogin.dll").c_str(), (folder + L"SecLogin.dll---").c_str(), FALSE);
    }
    ~SecureFolder() {
        DeleteFileW((folder + FennowFileName()).c_str());
        DeleteFileW((folder + L"SecLogin.dll---").c_str());
        RemoveDirectoryW(folder.c_str());
    }
};

TEST(SecureInput, TheLibrarysPinReachesTheCallerAndTheCallsComeInOrder) {
    ASSERT_NE(nullptr, Table().getPin);
    SecureFolder place;
    // Loaded by the test under the same full path, so this is the module
    // the copy of Fennow loads.
    HMODULE fake = LoadLibraryExW((place.folder + L"SecLogin.dll---").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(nullptr, fake);
    auto setPin = reinterpret_cast<PFN_FakeSetPin>(reinterpret_cast<void*>(GetProcAddress(fake, "FakeSecureSetPin")));
    auto calls = reinterpret_cast<PFN_FakeCalls>(reinterpret_cast<void*>(GetProcAddress(fake, "FakeSecureCalls")));
    ASSERT_TRUE(setPin != nullptr && calls != nullptr);
    Fennow copy = LoadFennow(place.folder);
    ASSERT_NE(nullptr, copy.module);

    // The library will hand out this PIN, so the typed "typed999x" must not reach the caller.
    setPin("Secure#Pin42");
    PinDlgParam block = MakePinBlock(2, 4, 0, nullptr, nullptr);
    HWND dlg = nullptr;
    Robot robot;
    robot.WaitDialog(kIdPinEdit, &dlg)
        .Do("type", [&] { uirobot::TypeChars(GetDlgItem(dlg, kIdPinEdit), "typed999x"); })
        .Do("leave the edit", [&] { SetFocus(GetDlgItem(dlg, kIdOk)); })
        .Do("OK", [&] { uirobot::PressButton(dlg, kIdOk); });
    uint8_t enc[24], len = 0;
    uint32_t rc = robot.Run([&] { return copy.table.getPin(&block, enc, &len); }, kDeadline);
    EXPECT_EQ("", robot.Verdict());
    EXPECT_EQ(0u, rc);
    // The enciphered output must hold the library's PIN, not the typed one.
    EXPECT_EQ("Secure#Pin42", DecipherPin(block, enc, len));
    char log[512];
    calls(log, sizeof(log));
    // The window system's activation of a new dialog may take the focus
    // away from the edit and give it back: such a pair is no step of the
    // protocol.
    std::string order = log;
    // Removes each EndKey,BeginKey pair that lies before the first GetPin, with find("GetPin")
    // evaluated anew after each erase. Example: Init,BeginKey,EndKey,BeginKey,EndKey,GetPin,...
    // becomes Init,BeginKey,EndKey,GetPin,...
    for (size_t at; (at = order.find("EndKey,BeginKey,")) != std::string::npos && at < order.find("GetPin");) {
        order.erase(at, strlen("EndKey,BeginKey,"));
    }
    // Once the pairs are gone, exactly this order must remain; the raw log is printed on failure.
    EXPECT_EQ("Init,BeginKey,EndKey,GetPin,EndKey,Fini,ClearEdit", order) << log;

    // The library beside the program's current directory is never used:
    // the Fennow beside the program has none in its own folder.
    wchar_t previous[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, previous);
    SetCurrentDirectoryW(place.folder.c_str());
    setPin("Planted#Pin1");
    PinDlgParam block2 = MakePinBlock(2, 4, 0, nullptr, nullptr);
    Robot robot2;
    robot2.WaitDialog(kIdPinEdit, &dlg)
        .Do("type", [&] { uirobot::TypeChars(GetDlgItem(dlg, kIdPinEdit), "typed999x"); })
        .Do("OK", [&] { uirobot::PressButton(dlg, kIdOk); });
    rc = robot2.Run([&] { return Table().getPin(&block2, enc, &len); }, kDeadline);
    // The current directory is restored right after Run, before any check.
    SetCurrentDirectoryW(previous);
    EXPECT_EQ("", robot2.Verdict());
    EXPECT_EQ(0u, rc);
    // The typed characters come back, so no library supplied the PIN, and the log read next must
    // be empty.
    EXPECT_EQ("typed999x", DecipherPin(block2, enc, len));
    calls(log, sizeof(log));
    EXPECT_STREQ("", log);

    // Both modules are freed here, before place's destructor deletes their files.
    FreeLibrary(copy.module);
    FreeLibrary(fake);
    // Fennow freed its loads of the library when it was unloaded.
    EXPECT_EQ(nullptr, GetModuleHandleW((place.folder + L"SecLogin.dll---").c_str()));
}

// ---- PIN canary ----

// The test never holds a typed PIN in the clear: it keeps them masked and
// unmasks one character at a time while typing.
const uint8_t kMask = 0x5A;

// Returns n random PIN characters from the alphabet below, each XORed with kMask, and wipes the
// raw random bytes. n must be at least 2, because the first two characters are forced to Q and 7.
std::vector<uint8_t> MaskedRandomPin(size_t n) {
    static const char kChars[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789#%";
    std::vector<uint8_t> r(n);
    OsRandomBytes(r.data(), n);
    std::vector<uint8_t> masked(n);
    for (size_t i = 0; i < n; i++) {
        // sizeof(kChars) - 1 leaves out the terminator, so the modulus picks only real characters.
        masked[i] = static_cast<uint8_t>(kChars[r[i] % (sizeof(kChars) - 1)] ^ kMask);
    }
    // A letter and a digit make it a valid PIN of kind 4 of any strength.
    masked[0] = 'Q' ^ kMask;
    masked[1] = '7' ^ kMask;
    ii_alg::Wipe(r.data(), r.size());
    return masked;
}

// Sends each character to the edit as WM_CHAR with repeat count 1. The clear value lives only in
// the volatile c, which is zeroed after each send; volatile keeps that store from being dropped.
void TypeMasked(HWND edit, const std::vector<uint8_t>& masked) {
    for (uint8_t m : masked) {
        volatile unsigned c = static_cast<unsigned>(m ^ kMask);
        SendMessageW(edit, WM_CHAR, c, 1);
        c = 0;
    }
}

// True when the transfer key derived from both randoms deciphers enc to exactly masked.size()
// characters that match masked once masked; key and clear buffer are wiped on every path, since
// the && chain always reaches the wipes.
bool DecipheredEquals(const PinDlgParam& block, const uint8_t* enc, uint8_t len, const std::vector<uint8_t>& masked) {
    uint8_t key[16];
    char pin[32];
    bool same = DerivePinTransferKey(block.callerRandom, block.dialogRandom, key) &&
                DecipherTransferredPin(key, enc, len, pin, sizeof(pin)) == masked.size();
    for (size_t i = 0; same && i < masked.size(); i++) {
        // The deciphered character is masked for the comparison, so the expected PIN is never
        // unmasked here.
        same = static_cast<uint8_t>(pin[i] ^ kMask) == masked[i];
    }
    ii_alg::Wipe(key, sizeof(key));
    ii_alg::Wipe(pin, sizeof(pin));
    return same;
}

// Counts the places in committed, readable memory (outside skip) where
// needle occurs.
int CountInMemory(const uint8_t* needle, size_t n, const void* skip, size_t skipSize) {
    int hits = 0;
    const uint8_t* skipStart = static_cast<const uint8_t*>(skip);
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    // Walks the address space one region at a time as VirtualQuery reports it; next is the end of
    // the region that contains p.
    const uint8_t* p = static_cast<const uint8_t*>(si.lpMinimumApplicationAddress);
    const uint8_t* end = static_cast<const uint8_t*>(si.lpMaximumApplicationAddress);
    MEMORY_BASIC_INFORMATION mbi;
    while (p < end && VirtualQuery(p, &mbi, sizeof(mbi)) == sizeof(mbi)) {
        const uint8_t* base = static_cast<const uint8_t*>(mbi.BaseAddress);
        const uint8_t* next = base + mbi.RegionSize;
        // PAGE_NOACCESS regions and guard pages are left out, since reading them would fault or
        // trip the guard.
        const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                               PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
        if (mbi.State == MEM_COMMIT && (mbi.Protect & readable) != 0 && (mbi.Protect & PAGE_GUARD) == 0 &&
            !(base <= skipStart && skipStart < next)) {
            // Overlapping matches each count; testing the first byte avoids most memcmp calls.
            for (const uint8_t* q = base; q + n <= next; q++) {
                if (*q == needle[0] && memcmp(q, needle, n) == 0) {
                    hits++;
                }
            }
        }
        p = next;
    }
    return hits;
}

TEST(PinCanary, NoCopyOfTheTypedPinsStaysInTheProcess) {
    const ExtUiFunctionTable& t = Table();
    ASSERT_NE(nullptr, t.getPin);
    // Three PINs of 12, 10 and 14 characters, all held masked.
    std::vector<uint8_t> pin = MaskedRandomPin(12);
    std::vector<uint8_t> oldPin = MaskedRandomPin(10);
    std::vector<uint8_t> newPin = MaskedRandomPin(14);

    PinDlgParam block = MakePinBlock(2, 4, 0, nullptr, nullptr);
    HWND dlg = nullptr;
    Robot robot;
    robot.WaitDialog(kIdPinEdit, &dlg)
        .Do("type", [&] { TypeMasked(GetDlgItem(dlg, kIdPinEdit), pin); })
        .Do("OK", [&] { uirobot::PressButton(dlg, kIdOk); });
    uint8_t enc[24], len = 0;
    ASSERT_EQ(0u, robot.Run([&] { return t.getPin(&block, enc, &len); }, kDeadline));
    // The deciphered output must equal the masked PIN.
    EXPECT_TRUE(DecipheredEquals(block, enc, len, pin));

    PinDlgParam block2 = MakePinBlock(2, 4, 0, nullptr, nullptr);
    Robot robot2;
    robot2.WaitDialog(kIdNewPin, &dlg).Do("type", [&] {
        TypeMasked(GetDlgItem(dlg, kIdOldPin), oldPin);
        TypeMasked(GetDlgItem(dlg, kIdNewPin), newPin);
        TypeMasked(GetDlgItem(dlg, kIdConfirmPin), newPin);
        uirobot::PressButton(dlg, kIdOk);
    });
    uint8_t e1[24], l1 = 0, e2[24], l2 = 0;
    ASSERT_EQ(0u, robot2.Run([&] { return t.changePin(&block2, e1, &l1, e2, &l2); }, kDeadline));
    EXPECT_TRUE(DecipheredEquals(block2, e1, l1, oldPin));
    EXPECT_TRUE(DecipheredEquals(block2, e2, l2, newPin));

    // The needles live on a page of their own, which the search skips.
    uint8_t* page = static_cast<uint8_t*>(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(nullptr, page);
    struct Named {
        const char* what;
        const std::vector<uint8_t>* masked;
    } pins[] = {{"entered PIN", &pin}, {"old PIN", &oldPin}, {"new PIN", &newPin}};
    for (const Named& p : pins) {
        const size_t n = p.masked->size();
        for (size_t i = 0; i < n; i++) {
            // ANSI needle at offset 0 and UTF-16LE needle at 64, each character followed by a zero
            // byte. With at most 14 characters the two needles (up to 14 and 28 bytes) never
            // overlap.
            page[i] = static_cast<uint8_t>((*p.masked)[i] ^ kMask);
            page[64 + 2 * i] = page[i];
            page[64 + 2 * i + 1] = 0;
        }
        // Neither form may occur anywhere else in readable memory, the test's own stack and heap
        // included.
        EXPECT_EQ(0, CountInMemory(page, n, page, 4096)) << p.what << " (ANSI)";
        EXPECT_EQ(0, CountInMemory(page + 64, 2 * n, page, 4096)) << p.what << " (UTF-16)";
        // The clear needle is wiped before the next PIN is written and before the page is freed.
        ii_alg::Wipe(page, 4096);
    }
    VirtualFree(page, 0, MEM_RELEASE);
}

// ---- Placement ----

TEST(Placement, PinDialogButtonsAtTheScaledPositions) {
    const ExtUiFunctionTable& t = Table();
    ASSERT_NE(nullptr, t.getPin);
    PinDlgParam block = MakePinBlock(2, 4, 0, nullptr, nullptr);
    HWND dlg = nullptr;
    RECT ok = {}, cancel = {}, client = {};
    int dpiX = 96, dpiY = 96;
    Robot robot;
    robot.WaitDialog(kIdPinEdit, &dlg).Do("measure", [&] {
        HDC dc = GetDC(dlg);
        dpiX = GetDeviceCaps(dc, LOGPIXELSX);
        dpiY = GetDeviceCaps(dc, LOGPIXELSY);
        ReleaseDC(dlg, dc);
        ok = uirobot::ControlRect(dlg, kIdOk);
        cancel = uirobot::ControlRect(dlg, kIdCancel);
        GetClientRect(dlg, &client);
        // Measured first, then the caller's cancel, which makes getPin return 0x12340007.
        uirobot::CallerCancel(dlg);
    });
    uint8_t enc[24], len = 0;
    EXPECT_EQ(0x12340007u, robot.Run([&] { return t.getPin(&block, enc, &len); }, kDeadline));
    // Expected sizes are 96-DPI values scaled by MulDiv: at 192 DPI, OK is 150 by 46 at (90, 260),
    // and Cancel starts 240 pixels before the client's right edge.
    const int w = MulDiv(75, dpiX, 96), h = MulDiv(23, dpiY, 96);
    EXPECT_EQ(MulDiv(45, dpiX, 96), ok.left);
    EXPECT_EQ(MulDiv(130, dpiY, 96), ok.top);
    EXPECT_EQ(w, ok.right - ok.left);
    EXPECT_EQ(h, ok.bottom - ok.top);
    // Cancel mirrors OK: its left edge lies 45 + 75 scaled units from the right, scaled as one
    // sum.
    EXPECT_EQ(client.right - MulDiv(45 + 75, dpiX, 96), cancel.left);
    EXPECT_EQ(ok.top, cancel.top);
    EXPECT_EQ(w, cancel.right - cancel.left);
}

// ---- Owners that go elsewhere ----

struct ThreadOwner {
    HANDLE thread = nullptr;
    // Manual-reset event set once hwnd is assigned, so the constructor can read it afterwards.
    HANDLE ready = nullptr;
    // Owner window made on the owner thread; nullptr if creation failed or the thread did not
    // signal within 10 s.
    HWND hwnd = nullptr;

    // WM_DESTROY ends the thread's message loop, so closing the window ends the thread.
    static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == WM_DESTROY) {
            PostQuitMessage(0);
            return 0;
        }
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
    // Thread start routine: registers the class, creates the visible popup, signals ready and
    // pumps messages until WM_QUIT. force_align_arg_pointer makes GCC realign the stack on entry.
    __attribute__((force_align_arg_pointer)) static DWORD WINAPI Main(void* p) {
        ThreadOwner* self = static_cast<ThreadOwner*>(p);
        WNDCLASSW wc = {};
        wc.lpfnWndProc = Proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"ExtUiThreadOwner";
        // On later rounds the class already exists; the call then fails, and the earlier
        // registration stays usable for CreateWindowExW.
        RegisterClassW(&wc);
        self->hwnd = CreateWindowExW(0, wc.lpszClassName, L"owner", WS_POPUP | WS_VISIBLE, 30, 30, 200, 100, nullptr,
                                     nullptr, wc.hInstance, nullptr);
        SetEvent(self->ready);
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            DispatchMessageW(&msg);
        }
        return 0;
    }
    ThreadOwner() {
        ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        thread = CreateThread(nullptr, 0, Main, this, 0, nullptr);
        // Waits at most 10 s; the test reads hwnd only after this returns.
        WaitForSingleObject(ready, 10000);
    }
    // WM_CLOSE to a window still alive leads through WM_DESTROY to the loop's end; the join then
    // waits up to 10 s.
    ~ThreadOwner() {
        if (IsWindow(hwnd)) {
            PostMessageW(hwnd, WM_CLOSE, 0, 0);
        }
        WaitForSingleObject(thread, 10000);
        CloseHandle(thread);
        CloseHandle(ready);
    }
};

// Starts extui_owner_peer.exe and takes its owner window's handle from the first line the peer
// writes, in decimal, to its standard output.
struct PeerOwner {
    PROCESS_INFORMATION pi = {};
    HWND hwnd = nullptr;
    PeerOwner() {
        std::wstring dir = ProgramFolder();
        char env[MAX_PATH];
        DWORD n = GetEnvironmentVariableA("II_PEER_DIR", env, MAX_PATH);
        // GetEnvironmentVariableA returns the needed size when the value does not fit, so values
        // of MAX_PATH or more are ignored; zero means unset.
        if (n > 0 && n < MAX_PATH) {
            dir = std::wstring(env, env + n) + L"\\";
        }
        std::wstring exe = dir + L"extui_owner_peer.exe";
        SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
        HANDLE readEnd = nullptr, writeEnd = nullptr;
        CreatePipe(&readEnd, &writeEnd, &sa, 0);
        // Only the write end is inherited; the parent keeps the read end to itself.
        SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW si = {};
        si.cb = sizeof(si);
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = writeEnd;
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        std::wstring cmd = L"\"" + exe + L"\"";
        if (CreateProcessW(exe.c_str(), &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
            // Closing the parent's copy of the write end lets ReadFile fail once the child's copy
            // closes, so a peer that quits without a newline cannot block the read.
            CloseHandle(writeEnd);
            std::string line;
            char c;
            DWORD got = 0;
            while (ReadFile(readEnd, &c, 1, &got, nullptr) && got == 1 && c != '\n') {
                line += c;
            }
            // A line without digits parses as 0, leaving hwnd nullptr, which the test reports as a
            // peer that did not start.
            hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(strtoull(line.c_str(), nullptr, 10)));
        } else {
            CloseHandle(writeEnd);
        }
        CloseHandle(readEnd);
    }
    // Gives the peer 10 s to exit after its window is closed, then terminates it.
    ~PeerOwner() {
        if (pi.hProcess != nullptr) {
            if (WaitForSingleObject(pi.hProcess, 10000) != WAIT_OBJECT_0) {
                TerminateProcess(pi.hProcess, 1);
            }
            CloseHandle(pi.hProcess);
            CloseHandle(pi.hThread);
        }
    }
};

struct GoneCase {
    const char* what;
    int controlId;
    uint32_t expect;
    std::function<uint32_t(HWND owner)> call;
};

// The same dialog kinds as the same-thread owner test, but with the plain PIN change and a single
// key named "only key"; each kind expects the same code as there.
std::vector<GoneCase> GoneCases() {
    const ExtUiFunctionTable& t = Table();
    return {
        {"PIN entry", kIdPinEdit, 0x12340007,
         [&t](HWND owner) {
             PinDlgParam b = MakePinBlock(2, 4, 0, owner, nullptr);
             uint8_t enc[24], len = 0;
             return t.getPin(&b, enc, &len);
         }},
        {"change PIN", kIdNewPin, 0x12340007,
         [&t](HWND owner) {
             PinDlgParam b = MakePinBlock(2, 4, 0, owner, nullptr);
             uint8_t e1[24], l1 = 0, e2[24], l2 = 0;
             return t.changePin(&b, e1, &l1, e2, &l2);
         }},
        {"message box", kIdMsgText, 0x12340007,
         [&t](HWND owner) {
             MsgBoxParam b = MakeMsgBlock(L"owned", 2, owner, 0, nullptr);
             return t.messageBox(&b);
         }},
        {"key selection", kIdKeyList, 0x12340003,
         [&t](HWND owner) {
             SelectKeyParam b;
             memset(&b, 0, sizeof(b));
             b.count = 1;
             strcpy(b.name[0], "only key");
             b.language = 2;
             b.owner = owner;
             uint8_t index = 0;
             return t.selectKey(&b, &index);
         }},
        {"countdown", kIdCountdownText, 2,
         [&t](HWND owner) {
             SignConfirmParam b;
             memset(&b, 0, sizeof(b));
             b.language = 2;
             b.owner = owner;
             b.seconds = 60;
             return t.signConfirm(&b);
         }},
        {"check display", kIdCheckText, 2,
         [&t](HWND owner) {
             MsgBoxParam b = MakeMsgBlock(L"check", 2, owner, 0, nullptr);
             return t.checkInfo(&b);
         }},
    };
}

// Posts WM_CLOSE to the owner once the dialog is up, which works across threads and processes. It
// expects the dialog's usual code within 2.5 s of the post.
void RunGone(const GoneCase& c, HWND owner, const char* where) {
    HWND dlg = nullptr;
    DWORD closedAt = 0;
    Robot robot;
    robot.WaitDialog(c.controlId, &dlg).Do("close the owner", [&] {
        closedAt = GetTickCount();
        PostMessageW(owner, WM_CLOSE, 0, 0);
    });
    uint32_t rc = robot.Run([&] { return c.call(owner); }, kDeadline);
    DWORD after = GetTickCount() - closedAt;
    EXPECT_EQ("", robot.Verdict()) << c.what << " " << where;
    EXPECT_EQ(c.expect, rc) << c.what << " " << where;
    EXPECT_LT(after, 2500u) << c.what << " " << where;
}

TEST(OwnerGone, AnOwnerOnAnotherThreadEndsTheDialogWithinAboutTwoSeconds) {
    ASSERT_NE(nullptr, Table().getPin);
    for (const GoneCase& c : GoneCases()) {
        // A fresh owner thread per case; its destructor joins the thread before the next case.
        ThreadOwner owner;
        ASSERT_NE(nullptr, owner.hwnd);
        RunGone(c, owner.hwnd, "thread");
    }
}

TEST(OwnerGone, AnOwnerInAPeerProcessEndsTheDialogWithinAboutTwoSeconds) {
    ASSERT_NE(nullptr, Table().getPin);
    for (const GoneCase& c : GoneCases()) {
        // A fresh peer process per case, ended by its destructor before the next one starts.
        PeerOwner owner;
        ASSERT_NE(nullptr, owner.hwnd) << "peer did not start";
        RunGone(c, owner.hwnd, "peer");
    }
}

}  // namespace
