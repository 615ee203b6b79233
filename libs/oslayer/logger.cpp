#include "libs/oslayer/logger.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "libs/base/hex.h"
#include "libs/oslayer/object_namespace.h"

namespace {

// A writer busy in a send ends its round within the channel's bounded
// waits; it must be done before what it uses is freed.
constexpr uint32_t kDestroyWaitMs = 5000;
// The reconnect thread's rounds end at once when it is asked to end.
constexpr uint32_t kClientStopWaitMs = 2000;

CWinLogger* g_logger = nullptr;

void CopyFileTail(char (&dst)[128], const char* path) {
    if (path == nullptr) {
        dst[0] = '\0';
        return;
    }
    size_t len = strlen(path);
    const char* tail = len >= sizeof(dst) ? path + (len - (sizeof(dst) - 1)) : path;
    snprintf(dst, sizeof(dst), "%s", tail);
}

// "C:\Log\" + base name of the module holding the logger + "Log.dat".
bool LogFilePath(char* out, size_t outSize) {
    HMODULE self = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&LoggerCreate), &self)) {
        return false;
    }
    char module[MAX_PATH];
    DWORD n = GetModuleFileNameA(self, module, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        return false;
    }
    const char* base = module;
    for (const char* p = module; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/') {
            base = p + 1;
        }
    }
    char name[MAX_PATH];
    snprintf(name, sizeof(name), "%s", base);
    char* dot = strrchr(name, '.');
    if (dot != nullptr) {
        *dot = '\0';
    }
    int w = snprintf(out, outSize, "C:\\Log\\%sLog.dat", name);
    return w > 0 && static_cast<size_t>(w) < outSize;
}

}  // namespace

CWinLogger::CWinLogger(const uint32_t* mode) {
    client_.SetSession(HV_LOG_SESSION_NAME);
    SetMode(mode);
}

CWinLogger::~CWinLogger() {
    StopThreads(kDestroyWaitMs);
    // Queued records are not sent: shutting down must not wait on a server.
    client_.Shutdown();
}

bool CWinLogger::StopThreads(uint32_t waitMs, bool join) {
    queueLock_.Lock();
    HvThread* writer = writer_;
    HvThread* retired = retired_;
    writer_ = nullptr;
    retired_ = nullptr;
    queueLock_.Unlock();
    auto stop = join ? HvThreadStopAndJoin : HvThreadStop;
    bool ended = writer == nullptr || stop(writer, waitMs) == HV_OK;
    ended = (retired == nullptr || stop(retired, waitMs) == HV_OK) && ended;
    return client_.StopThread(waitMs, join) && ended;
}

void CWinLogger::SetIdleStop(uint32_t ms) {
    idleStopMs_ = ms;
}

int CWinLogger::WriterRunning() {
    queueLock_.Lock();
    int running = writer_ != nullptr && !HvThreadStopRequested(writer_) ? 1 : 0;
    queueLock_.Unlock();
    return running;
}

void CWinLogger::SetMode(const uint32_t* mode) {
    if (mode != nullptr) {
        mode_ = *mode;
    }
}

void CWinLogger::Write(uint32_t level, const char* file, uint32_t line, const char* format, ...) {
    if (format == nullptr) {
        return;
    }
    LogRecord record;
    memset(&record, 0, sizeof(record));
    record.level = level;
    record.processId = GetCurrentProcessId();
    record.threadId = GetCurrentThreadId();
    record.line = line;
    GetSystemTimeAsFileTime(&record.time);
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    record.counter = counter.QuadPart;
    CopyFileTail(record.file, file);
    va_list args;
    va_start(args, format);
    vsnprintf(record.text, sizeof(record.text), format, args);
    va_end(args);

    queueLock_.Lock();
    bool queued = true;
    try {
        queue_.push_back(record);
    } catch (const std::bad_alloc&) {
        queued = false;
    }
    lastWrite_ = GetTickCount();
    // The writer starts with the first record rather than in the
    // constructor, which can run under the loader lock; a writer that has
    // decided to end (stopped or idle) is replaced.
    if (writer_ != nullptr && HvThreadStopRequested(writer_)) {
        if (retired_ != nullptr) {
            HvThreadStop(retired_, 0);
        }
        retired_ = writer_;
        writer_ = nullptr;
    }
    if (writer_ == nullptr && !holdWriter_) {
        writer_ = HvThreadStart(WriterThread, this);
    }
    queueLock_.Unlock();
    if (!queued) {
        Sleep(10);
    }
}

uint64_t CWinLogger::DeliveredCount() {
    queueLock_.Lock();
    uint64_t n = delivered_;
    queueLock_.Unlock();
    return n;
}

size_t CWinLogger::QueuedCount() {
    queueLock_.Lock();
    size_t n = queue_.size();
    queueLock_.Unlock();
    return n;
}

DWORD WINAPI CWinLogger::WriterThread(void* param) {
    auto* thread = static_cast<HvThread*>(param);
    auto* self = static_cast<CWinLogger*>(thread->context);
    // Each writer has its own send buffer: a writer finishing its last
    // flush may overlap the one that replaced it.
    auto* batch = new (std::nothrow) uint8_t[LOG_BATCH_SIZE];
    DWORD last = GetTickCount();
    while (WaitForSingleObject(thread->stop, LOG_TICK_MS) == WAIT_TIMEOUT) {
        size_t queued = self->QueuedCount();
        uint32_t idle = self->idleStopMs_;
        DWORD quiet = GetTickCount() - self->lastWrite_;
        bool idleNow = idle != 0 && quiet >= idle;
        // Once quiet, what is left goes as soon as the channel can take it
        // (not after the period): it may be the last for a long time.
        bool sent = false;
        if (queued > LOG_BATCH_MAX_RECORDS || GetTickCount() - last >= LOG_FLUSH_PERIOD_MS ||
            (idleNow && queued != 0 && !self->client_.ConnectPending())) {
            sent = self->Flush(batch);
            last = GetTickCount();
        }
        if (!idleNow) {
            continue;
        }
        // Records still queued keep the writer while the channel connects
        // (the first send starts the attempt) or while they are delivered;
        // ending now would stop the attempt before it has begun and leave
        // them until the next record. Bounded, as the attempt's waits are.
        if (queued != 0 && quiet < idle + LOG_IDLE_DELIVERY_MS && (sent || self->client_.ConnectPending())) {
            continue;
        }
        // Decided under the queue lock, so that a record written from now on
        // starts a new writer instead of waiting for this one.
        self->queueLock_.Lock();
        if (GetTickCount() - self->lastWrite_ >= idle) {
            HvThreadAsk(thread);
        }
        self->queueLock_.Unlock();
    }
    self->Flush(batch);
    delete[] batch;
    // The channel's reconnect thread ends with the writer, waited for until
    // it has exited: a stop of the writer that joins it then also covers
    // the reconnect thread, whose record this call gives up.
    self->client_.StopThread(kClientStopWaitMs, true);
    return 0;
}

bool CWinLogger::Flush(uint8_t* batch) {
    if (batch == nullptr) {
        return false;
    }
    switch (mode_) {
        case LOG_MODE_SERVER:
            return FlushToServer(batch);
        case LOG_MODE_FILE:
        case LOG_MODE_FILE_ALT:
            return FlushToFile(batch);
        default:
            // Other modes keep records without writing them; bound them
            // like unsent ones so memory cannot grow without limit.
            queueLock_.Lock();
            while (queue_.size() > LOG_QUEUE_LIMIT) {
                queue_.pop_front();
            }
            queueLock_.Unlock();
            return false;
    }
}

size_t CWinLogger::TakeOldest(LogRecord* batch) {
    size_t n = 0;
    queueLock_.Lock();
    while (n < LOG_BATCH_MAX_RECORDS && !queue_.empty()) {
        batch[n++] = queue_.front();
        queue_.pop_front();
    }
    queueLock_.Unlock();
    return n;
}

bool CWinLogger::FlushToServer(uint8_t* batch) {
    memset(batch, 0, LOG_BATCH_SIZE);
    auto* records = reinterpret_cast<LogRecord*>(batch + 4);
    uint32_t n = static_cast<uint32_t>(TakeOldest(records));
    if (n == 0) {
        return false;
    }
    memcpy(batch, &n, sizeof(n));
    // Sent without the queue lock: a slow server delays this thread only.
    bool sent = client_.Send(batch) != 0;
    queueLock_.Lock();
    if (sent) {
        delivered_ += n;
        queueLock_.Unlock();
        return true;
    }
    try {
        queue_.insert(queue_.begin(), records, records + n);
    } catch (const std::bad_alloc&) {
        // Lost with the batch, as a record that could not be queued is.
    }
    while (queue_.size() > LOG_QUEUE_LIMIT) {
        queue_.pop_front();
    }
    queueLock_.Unlock();
    return false;
}

bool CWinLogger::FlushToFile(uint8_t* batch) {
    auto* records = reinterpret_cast<LogRecord*>(batch + 4);
    size_t n = TakeOldest(records);
    if (n == 0) {
        return false;
    }
    char path[MAX_PATH];
    if (!LogFilePath(path, sizeof(path))) {
        return false;
    }
    // Binary mode: the records are raw bytes, and text mode would turn
    // each 0x0A into 0x0D 0x0A.
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
        FILE* f = fopen(path, "ab");
        if (f == nullptr) {
            continue;  // the record is dropped; the flush goes on
        }
        bool written = fwrite(&records[i], sizeof(LogRecord), 1, f) == 1;
        fclose(f);
        if (written) {
            any = true;
            queueLock_.Lock();
            ++delivered_;
            queueLock_.Unlock();
        }
    }
    return any;
}

void LoggerCreate() {
    if (g_logger != nullptr) {
        return;
    }
    uint32_t mode = LOG_MODE_SERVER;
    g_logger = new (std::nothrow) CWinLogger(&mode);
    OpenNamespaceRecord(nullptr);
    if (HvNamespaceFallbackActive() && g_logger != nullptr) {
        // Usually under the loader lock (library attach): queued for the
        // writer that the next record starts.
        g_logger->holdWriter_ = true;
        TraceText(__FILE__, __LINE__, "private object namespace unavailable; shared objects use Global names");
        g_logger->holdWriter_ = false;
    }
}

void LoggerDestroy() {
    CWinLogger* logger = g_logger;
    g_logger = nullptr;
    delete logger;
}

bool LoggerStopThreads(uint32_t waitMs) {
    CWinLogger* logger = g_logger;
    return logger == nullptr || logger->StopThreads(waitMs, true);
}

CWinLogger* LoggerInstance() {
    return g_logger;
}

void LogPrintf(uint32_t level, const char* file, uint32_t line, const char* format, ...) {
    if (format == nullptr || g_logger == nullptr) {
        return;
    }
    char text[LOG_TEXT_MAX + 1];
    memset(text, 0, sizeof(text));
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    g_logger->Write(level, file, line, "%s", text);
}

void TraceEnter(const char* file, uint32_t line, const char* function) {
    LogPrintf(LOG_LEVEL_TRACE, file, line, "++++++%s : start(hard)", function != nullptr ? function : "");
}

void TraceLeave(const char* file, uint32_t line, const char* function, uint32_t status) {
    const char* name = function != nullptr ? function : "";
    if (status == 0) {
        LogPrintf(LOG_LEVEL_TRACE, file, line, "------%s : end (OK)\r\n", name);
    } else {
        LogPrintf(LOG_LEVEL_ERROR, file, line, "------%s : end (err=0x%08X)\r\n", name, status);
    }
}

void TraceLeaveBool(const char* file, uint32_t line, const char* function, BOOL result) {
    DWORD error = GetLastError();
    const char* name = function != nullptr ? function : "";
    if (result) {
        LogPrintf(LOG_LEVEL_TRACE, file, line, "------%s : end (OK)\r\n", name);
    } else {
        LogPrintf(LOG_LEVEL_ERROR, file, line, "------%s : end (err=0x%08X)\r\n", name,
                  static_cast<unsigned>(error));
    }
    SetLastError(error);  // the caller's result is reported through it
}

void TraceError(const char* file, uint32_t line, const char* text, uint32_t code) {
    LogPrintf(LOG_LEVEL_ERROR, file, line, "%s: (0x%08X)", text != nullptr ? text : "", code);
}

void TraceHex(const char* file, uint32_t line, const char* label, const void* data, uint32_t length) {
    char hex[2 * 2048 + 1];
    hex[0] = '\0';
    if (data != nullptr) {
        ii_base::HexWrite(hex, static_cast<const uint8_t*>(data), length < 2048 ? length : 2048, false);
    }
    LogPrintf(LOG_LEVEL_TRACE, file, line, "%s:%s", label != nullptr ? label : "", hex);
}

void TraceValue(const char* file, uint32_t line, const char* label, uint32_t value) {
    LogPrintf(LOG_LEVEL_TRACE, file, line, "...........%s: 0x%08X", label != nullptr ? label : "", value);
}

void TracePointer(const char* file, uint32_t line, const char* label, uintptr_t value) {
    LogPrintf(LOG_LEVEL_TRACE, file, line, "...........%s: 0x%llX", label != nullptr ? label : "",
              static_cast<unsigned long long>(value));
}

void TraceText(const char* file, uint32_t line, const char* text) {
    LogPrintf(LOG_LEVEL_TRACE, file, line, "%s", text != nullptr ? text : "");
}
