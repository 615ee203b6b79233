// What a 32-bit process under Wine relies on from the processor (or from
// the user-mode emulator that stands in for it where the kernel runs no
// 32-bit code): every thread keeps its own thread data through the signals
// Wine's server sends it, an access fault caught by structured exception
// handling is reported as an access violation, and other processes reach
// its memory at the addresses it uses.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/oslayer/win_test_util.h"
#include "tests/platform/memory_pattern.h"

namespace {

// The thread's own TEB as the processor sees it: the Self field through the
// segment register that holds the thread data.
const void* TebSelf() {
    const void* self;
#if defined(__i386__)
    __asm__ volatile("movl %%fs:0x18, %0" : "=r"(self));
#else
    __asm__ volatile("movq %%gs:0x30, %0" : "=r"(self));
#endif
    return self;
}

struct Rounds {
    HANDLE target = nullptr;
    int count = 0;
    std::atomic<int> done{0};
    std::atomic<bool> finished{false};
};

DWORD WINAPI SuspendResumeLoop(LPVOID arg) {
    auto *r = static_cast<Rounds *>(arg);
    for (int i = 0; i < r->count; ++i) {
        if (SuspendThread(r->target) == static_cast<DWORD>(-1)) break;
        // Suspension is asynchronous: asking for the context waits until
        // the target has stopped (in Wine's signal handler).
        CONTEXT ctx = {};
        ctx.ContextFlags = CONTEXT_CONTROL;
        GetThreadContext(r->target, &ctx);
        ResumeThread(r->target);
        r->done.fetch_add(1);
    }
    r->finished = true;
    return 0;
}

// The main thread spins on its thread data while a second thread suspends
// and resumes it; each return from Wine's suspend signal reloads the
// segment registers that point at that data.
TEST(ThreadData, SurvivesSuspendAndResume) {
    HANDLE self = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self,
                                THREAD_ALL_ACCESS, FALSE, 0));
    const DWORD my_id = GetCurrentThreadId();
    const void *my_teb = TebSelf();
    Rounds r;
    r.target = self;
    r.count = 300;
    DWORD other_id = 0;
    HANDLE t = CreateThread(nullptr, 0, SuspendResumeLoop, &r, 0, &other_id);
    ASSERT_NE(t, nullptr);
    int checks = 0, wrong_id = 0, wrong_teb = 0;
    const ULONGLONG deadline = GetTickCount64() + 20000;
    while (!r.finished && GetTickCount64() < deadline) {
        if (GetCurrentThreadId() != my_id) ++wrong_id;
        if (TebSelf() != my_teb) ++wrong_teb;
        ++checks;
    }
    EXPECT_EQ(WaitForSingleObject(t, 30000), WAIT_OBJECT_0);
    CloseHandle(t);
    CloseHandle(self);
    EXPECT_EQ(r.done.load(), r.count);
    EXPECT_EQ(wrong_id, 0) << "thread id answered as another thread's (" << other_id << ") in " << checks << " checks";
    EXPECT_EQ(wrong_teb, 0) << "thread data pointer changed in " << checks << " checks";
    EXPECT_EQ(GetCurrentThreadId(), my_id);
}

// Threads started one after the other each see their own data while the
// others run.
DWORD WINAPI CheckOwnData(LPVOID arg) {
    auto *bad = static_cast<std::atomic<int> *>(arg);
    const DWORD id = GetCurrentThreadId();
    const void *teb = TebSelf();
    for (int i = 0; i < 2000; ++i) {
        if (GetCurrentThreadId() != id || TebSelf() != teb) bad->fetch_add(1);
        if (i % 100 == 0) Sleep(0);
    }
    return 0;
}

TEST(ThreadData, EveryThreadHasItsOwn) {
    std::atomic<int> bad{0};
    HANDLE threads[8];
    for (HANDLE &h : threads) {
        h = CreateThread(nullptr, 0, CheckOwnData, &bad, 0, nullptr);
        ASSERT_NE(h, nullptr);
    }
    EXPECT_EQ(WaitForMultipleObjects(8, threads, TRUE, 30000), WAIT_OBJECT_0);
    for (HANDLE h : threads) CloseHandle(h);
    EXPECT_EQ(bad.load(), 0);
}

#if defined(__i386__)
// A frame-based handler on the thread's own chain (fs:[0]), as the
// compiler's __try makes it.
std::atomic<DWORD> g_caught{0};

EXCEPTION_DISPOSITION __cdecl SkipFaultingRead(EXCEPTION_RECORD *rec, void *, CONTEXT *ctx, void *) {
    g_caught = rec->ExceptionCode;
    ctx->Eip += 2;  // the two-byte "mov (%ecx), %eax" below
    ctx->Eax = 0x5a5a5a5a;
    return ExceptionContinueExecution;
}

uint32_t ReadThroughHandler(uintptr_t address) {
    uint32_t value;
    __asm__ volatile(
        "pushl %[handler]\n\t"
        "pushl %%fs:0\n\t"
        "movl %%esp, %%fs:0\n\t"
        ".byte 0x8b, 0x01\n\t"  // mov (%ecx), %eax
        "popl %%fs:0\n\t"
        "addl $4, %%esp\n\t"
        : "=a"(value)
        : [handler] "r"(SkipFaultingRead), "c"(address)
        : "memory");
    return value;
}
#else
std::atomic<DWORD> g_caught{0};

LONG CALLBACK SkipFaultingRead(EXCEPTION_POINTERS *info) {
    g_caught = info->ExceptionRecord->ExceptionCode;
    info->ContextRecord->Rip += 2;  // the two-byte "mov (%rcx), %eax" below
    info->ContextRecord->Rax = 0x5a5a5a5a;
    return EXCEPTION_CONTINUE_EXECUTION;
}

uint32_t ReadThroughHandler(uintptr_t address) {
    PVOID h = AddVectoredExceptionHandler(1, SkipFaultingRead);
    uint32_t value;
    __asm__ volatile(".byte 0x8b, 0x01\n\t" : "=a"(value) : "c"(address) : "memory");
    RemoveVectoredExceptionHandler(h);
    return value;
}
#endif

TEST(ThreadData, AccessFaultIsAnAccessViolation) {
    for (uintptr_t address : {uintptr_t{0x10}, uintptr_t{0x1000}}) {
        g_caught = 0;
        EXPECT_EQ(ReadThroughHandler(address), 0x5a5a5a5au);
        EXPECT_EQ(g_caught.load(), static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION))
            << "at 0x" << std::hex << address << ": exception 0x" << g_caught.load();
    }
    // A readable page goes through without the handler.
    static volatile uint32_t word = 0x01020304;
    g_caught = 0;
    EXPECT_EQ(ReadThroughHandler(reinterpret_cast<uintptr_t>(&word)), 0x01020304u);
    EXPECT_EQ(g_caught.load(), 0u);
}

// A folder named by an environment variable, with its closing separator,
// or nothing.
std::string EnvFolder(const char* name) {
    char dir[MAX_PATH];
    DWORD n = GetEnvironmentVariableA(name, dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        return {};
    }
    std::string s(dir, n);
    if (s.back() != '\\' && s.back() != '/') {
        s += '\\';
    }
    return s;
}

// Peer processes of both bitnesses read a block of this process at the
// address this process uses and write another pattern into it, as Wine's
// server and another program's ReadProcessMemory/WriteProcessMemory do.
// The peer of the other bitness comes from the runner's folders
// (II_PEER_DIR in a 32-bit run, II_X86_DIR in a 64-bit one).
TEST(CrossProcess, PeersReadAndWriteABlock) {
    std::vector<std::string> folders = {wintest::ExeDir()};
    for (const char* name : {"II_PEER_DIR", "II_X86_DIR"}) {
        std::string dir = EnvFolder(name);
        if (!dir.empty() && dir != folders[0]) {
            folders.push_back(dir);
        }
    }
    const size_t size = 3 * 4096 + 123;
    auto* block = static_cast<uint8_t*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(block, nullptr);
    uint32_t seed = GetCurrentProcessId();
    for (const std::string& folder : folders) {
        SCOPED_TRACE(folder);
        const std::vector<uint8_t> before = memtest::Pattern(seed, size);
        memcpy(block, before.data(), size);
        char args[96];
        snprintf(args, sizeof args, "%lu %llx %u %u", GetCurrentProcessId(),
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(block)), static_cast<unsigned>(size),
                 seed);
        const std::string cmd = "\"" + folder + "memory_peer.exe\" " + args;
        STARTUPINFOA si = {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi = {};
        std::vector<char> line(cmd.begin(), cmd.end());
        line.push_back('\0');
        ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
            << cmd << ": " << GetLastError();
        CloseHandle(pi.hThread);
        ASSERT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
        DWORD code = 99;
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hProcess);
        EXPECT_EQ(code, 0u) << "2 open, 3 read, 4 other bytes read, 5 write";
        EXPECT_TRUE(memcmp(block, memtest::Pattern(seed + 1, size).data(), size) == 0)
            << "the peer's write did not reach the block";
        seed += 2;
    }
    VirtualFree(block, 0, MEM_RELEASE);
}

}  // namespace
