// A small log server: the peer of the library's log client. It creates or
// opens the session objects, keeps the heartbeat, answers requests and
// writes every record it receives as one line to its console or a file.
//
// Options:
//   --out FILE                 append record lines to FILE (default: console)
//   --ready FILE               create FILE once the session objects exist
//   --session NAME             session name (default: the library's)
//   --no-heartbeat             never set the connected event
//   --heartbeat-no-response    keep the heartbeat but never answer
//   --stop-heartbeat-after N   stop the heartbeat after N requests
//   --response-len X           answer with a header claiming X data bytes
//   --delay MS                 wait MS before each answer
//
// Each line: "batch=<n> count=<c> idx=<i> pid=<p> tid=<t> level=<l>
// line=<l> ft=<filetime> qpc=<counter> recv=<counter> file=<f> text=<t>",
// with CR and LF in the text shown as \r and \n.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include <string>

#include "libs/oslayer/logger.h"
#include "libs/oslayer/shm_comm.h"

namespace {

struct Options {
    const char* out = nullptr;
    const char* ready = nullptr;
    const char* session = HV_LOG_SESSION_NAME;
    bool heartbeat = true;
    bool answer = true;
    long stopHeartbeatAfter = -1;
    long responseLength = -1;
    DWORD delayMs = 0;
};

volatile LONG g_heartbeat = 1;
HANDLE g_connected = nullptr;

DWORD WINAPI HeartbeatThread(void*) {
    for (;;) {
        if (g_heartbeat) {
            SetEvent(g_connected);
        }
        Sleep(50);
    }
}

std::string Escape(const char* text, size_t max) {
    std::string s;
    for (size_t i = 0; i < max && text[i] != '\0'; ++i) {
        char c = text[i];
        if (c == '\r') {
            s += "\\r";
        } else if (c == '\n') {
            s += "\\n";
        } else if (c == '\\') {
            s += "\\\\";
        } else {
            s += c;
        }
    }
    return s;
}

bool ParseArgs(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char** out) {
            if (i + 1 >= argc) {
                return false;
            }
            *out = argv[++i];
            return true;
        };
        const char* v = nullptr;
        if (a == "--out" && value(&o->out)) {
        } else if (a == "--ready" && value(&o->ready)) {
        } else if (a == "--session" && value(&o->session)) {
        } else if (a == "--no-heartbeat") {
            o->heartbeat = false;
        } else if (a == "--heartbeat-no-response") {
            o->answer = false;
        } else if (a == "--stop-heartbeat-after" && value(&v)) {
            o->stopHeartbeatAfter = strtol(v, nullptr, 10);
        } else if (a == "--response-len" && value(&v)) {
            o->responseLength = strtol(v, nullptr, 10);
        } else if (a == "--delay" && value(&v)) {
            o->delayMs = strtoul(v, nullptr, 10);
        } else {
            fprintf(stderr, "logserver: bad argument %s\n", a.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (!ParseArgs(argc, argv, &opt)) {
        return 2;
    }
    ShmSessionParams params = {};
    params.kind = 1;
    params.dataSize = SHM_LOG_DATA_SIZE;
    snprintf(params.name, sizeof(params.name), "%s", opt.session);
    ShmSessionRecord session;
    HvErrorCode st = CHvShmCommunication::GenerateRecord(&params, &session);
    if (st != HV_OK) {
        fprintf(stderr, "logserver: cannot open the session objects (0x%08X)\n", st);
        return 1;
    }
    g_connected = session.connectedEvent;
    g_heartbeat = opt.heartbeat ? 1 : 0;
    CreateThread(nullptr, 0, HeartbeatThread, nullptr, 0, nullptr);
    if (opt.ready != nullptr) {
        FILE* f = fopen(opt.ready, "wb");
        if (f != nullptr) {
            fclose(f);
        }
    }
    FILE* out = stdout;
    if (opt.out != nullptr) {
        out = fopen(opt.out, "ab");
        if (out == nullptr) {
            fprintf(stderr, "logserver: cannot open %s\n", opt.out);
            return 1;
        }
    } else {
        printf("logserver: listening on session %s\n", opt.session);
        fflush(stdout);
    }

    static uint8_t data[SHM_LOG_DATA_SIZE];
    long batches = 0;
    for (;;) {
        if (WaitForSingleObject(session.requestEvent, INFINITE) != WAIT_OBJECT_0) {
            break;
        }
        ResetEvent(session.requestEvent);
        LARGE_INTEGER received;
        QueryPerformanceCounter(&received);
        IpcHeader header = {};
        uint32_t count = 0;
        bool valid = false;
        if (HvShareMemLock(session.memory, 1000) == HV_OK) {
            memcpy(&header, session.memory->view + 4, sizeof(header));
            if (header.messageType == SHM_MESSAGE_REQUEST && header.dataOffset == SHM_HEADER_SIZE &&
                header.dataLength <= sizeof(data) && header.dataLength >= 4) {
                memcpy(data, session.memory->view + 4 + SHM_HEADER_SIZE, header.dataLength);
                memcpy(&count, data, 4);
                valid = count >= 1 && count <= LOG_BATCH_MAX_RECORDS &&
                        4 + static_cast<uint64_t>(count) * sizeof(LogRecord) <= header.dataLength;
            }
            HvShareMemUnlock(session.memory);
        }
        ++batches;
        if (valid) {
            for (uint32_t i = 0; i < count; ++i) {
                LogRecord r;
                memcpy(&r, data + 4 + i * sizeof(LogRecord), sizeof(r));
                unsigned long long ft = (static_cast<unsigned long long>(r.time.dwHighDateTime) << 32) |
                                        r.time.dwLowDateTime;
                fprintf(out,
                        "batch=%ld count=%u idx=%u pid=%u tid=%u level=%u line=%u ft=%llu qpc=%lld recv=%lld "
                        "len=%u file=%s text=%s\n",
                        batches, count, i, r.processId, r.threadId, r.level, r.line, ft,
                        static_cast<long long>(r.counter), static_cast<long long>(received.QuadPart),
                        header.dataLength, Escape(r.file, sizeof(r.file)).c_str(),
                        Escape(r.text, sizeof(r.text)).c_str());
            }
        } else {
            fprintf(out, "batch=%ld invalid type=%u len=%u off=%u\n", batches, header.messageType,
                    header.dataLength, header.dataOffset);
        }
        fflush(out);
        if (opt.stopHeartbeatAfter >= 0 && batches >= opt.stopHeartbeatAfter) {
            g_heartbeat = 0;
        }
        if (!opt.answer) {
            continue;
        }
        if (opt.delayMs != 0) {
            Sleep(opt.delayMs);
        }
        if (opt.responseLength >= 0 && HvShareMemLock(session.memory, 1000) == HV_OK) {
            IpcHeader answer = {};
            answer.dataLength = static_cast<uint32_t>(opt.responseLength);
            answer.dataOffset = SHM_HEADER_SIZE;
            memcpy(session.memory->view + 4, &answer, sizeof(answer));
            HvShareMemUnlock(session.memory);
        }
        SetEvent(session.responseEvent);
    }
    return 0;
}
