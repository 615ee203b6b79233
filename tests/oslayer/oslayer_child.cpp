// Second process for the OS layer tests: opens an object by the full name
// the test computed and reports what it found through its exit code.
//   oslayer_child mutex NAME     0 when OpenMutexA(NAME) succeeds
//   oslayer_child event NAME     opens NAME and sets it; 0 on success
//   oslayer_child mapping NAME   maps NAME, adds 1 to payload byte 0 into
//                                payload byte 1; exits with the size word
#include <stdlib.h>
#include <string.h>
#include <windows.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        return 100;
    }
    const char* op = argv[1];
    const char* name = argv[2];
    if (strcmp(op, "mutex") == 0) {
        HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, name);
        return h != nullptr ? 0 : 101;
    }
    if (strcmp(op, "event") == 0) {
        HANDLE h = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name);
        return h != nullptr && SetEvent(h) ? 0 : 102;
    }
    if (strcmp(op, "mapping") == 0) {
        HANDLE h = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name);
        if (h == nullptr) {
            return 103;
        }
        auto* view = static_cast<unsigned char*>(MapViewOfFile(h, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
        if (view == nullptr) {
            return 104;
        }
        unsigned int size = 0;
        memcpy(&size, view, 4);
        view[5] = static_cast<unsigned char>(view[4] + 1);
        UnmapViewOfFile(view);
        CloseHandle(h);
        return static_cast<int>(size);
    }
    return 105;
}
