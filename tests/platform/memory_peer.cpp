// A peer of test_thread_data_wine: reads a block of another process's
// memory, checks its pattern and writes the next one, as a debugger or a
// tool that reads another program's controls does.
//
//   memory_peer <pid> <address, hex> <size> <seed>
//
// Exit code 0 when the block held pattern <seed> and now holds <seed> + 1;
// 2 the process cannot be opened, 3 the read failed, 4 other bytes were
// read, 5 the write failed, 6 bad arguments.
#include <windows.h>

#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "tests/platform/memory_pattern.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        return 6;
    }
    const DWORD pid = strtoul(argv[1], nullptr, 10);
    const uint64_t address = _strtoui64(argv[2], nullptr, 16);
    const size_t size = strtoul(argv[3], nullptr, 10);
    const uint32_t seed = strtoul(argv[4], nullptr, 10);
    if (pid == 0 || address == 0 || size == 0) {
        return 6;
    }
    HANDLE process = OpenProcess(PROCESS_VM_READ | PROCESS_VM_WRITE | PROCESS_VM_OPERATION, FALSE, pid);
    if (process == nullptr) {
        return 2;
    }
    void* at = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
    std::vector<uint8_t> block(size);
    SIZE_T done = 0;
    int rc = 0;
    if (!ReadProcessMemory(process, at, block.data(), size, &done) || done != size) {
        rc = 3;
    } else if (block != memtest::Pattern(seed, size)) {
        rc = 4;
    } else {
        block = memtest::Pattern(seed + 1, size);
        if (!WriteProcessMemory(process, at, block.data(), size, &done) || done != size) {
            rc = 5;
        }
    }
    CloseHandle(process);
    return rc;
}
