// The library's logger: every log line becomes a fixed-size LogRecord,
// queued and shipped in batches by a writer thread to the log server (or
// appended to a file). Callers never wait for the transport.
//
// What may be logged: names, status codes, lengths, public values. Never a
// PIN, a PIN cryptogram, a challenge used for a PIN, or key material:
// callers that trace command data decide from their knowledge of the
// command what is public and trace the rest by header and length only.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <windows.h>

#include <deque>

#include "libs/oslayer/shm_comm.h"

enum : uint32_t {
    LOG_LEVEL_TRACE = 1,
    LOG_LEVEL_ERROR = 3,
};

enum : uint32_t {
    LOG_MODE_SERVER = 1,
    LOG_MODE_FILE = 2,
    LOG_MODE_FILE_ALT = 3,
};

#pragma pack(push, 4)
struct LogRecord {
    uint32_t level;
    char file[128];          // the path's last 127 characters at most
    FILETIME time;           // UTC
    uint32_t processId;
    uint32_t threadId;
    uint32_t line;
    char text[4104];
    int64_t counter;         // QueryPerformanceCounter when built
    uint8_t reserved[856];
};
#pragma pack(pop)
static_assert(sizeof(LogRecord) == 5120, "LogRecord layout");
static_assert(offsetof(LogRecord, time) == 132, "LogRecord layout");
static_assert(offsetof(LogRecord, processId) == 140, "LogRecord layout");
static_assert(offsetof(LogRecord, line) == 148, "LogRecord layout");
static_assert(offsetof(LogRecord, text) == 152, "LogRecord layout");
static_assert(offsetof(LogRecord, counter) == 4256, "LogRecord layout");

enum : uint32_t {
    LOG_BATCH_MAX_RECORDS = 10,
    LOG_BATCH_SIZE = 61440,      // u32 count, then the records; always sent whole
    LOG_QUEUE_LIMIT = 512,       // after a failed send, older records go first
    LOG_FLUSH_PERIOD_MS = 251,
    LOG_TICK_MS = 10,
    // How long past its idle time a quiet writer stays for records still
    // queued: while the channel's connection attempt runs, or while they
    // are being delivered.
    LOG_IDLE_DELIVERY_MS = 2000,
    LOG_TEXT_MAX = 4096,
};
static_assert(4 + LOG_BATCH_MAX_RECORDS * sizeof(LogRecord) <= LOG_BATCH_SIZE, "batch holds ten records");
static_assert(LOG_BATCH_SIZE == CIPCClient::kBatchSize, "the channel sends one batch");

class ILogger {
public:
    virtual void SetMode(const uint32_t* mode) = 0;
    virtual void Write(uint32_t level, const char* file, uint32_t line, const char* format, ...) = 0;
    virtual ~ILogger() = default;
};

class CWinLogger : public ILogger {
public:
    explicit CWinLogger(const uint32_t* mode);
    ~CWinLogger() override;
    CWinLogger(const CWinLogger&) = delete;
    CWinLogger& operator=(const CWinLogger&) = delete;

    void SetMode(const uint32_t* mode) override;
    void Write(uint32_t level, const char* file, uint32_t line, const char* format, ...) override;

    // Records waiting to be shipped, and records delivered so far (for
    // diagnostics and tests).
    size_t QueuedCount();
    uint64_t DeliveredCount();

    // Asks the writer (after one last flush) and the channel's reconnect
    // thread to end, waiting up to waitMs for them; the next record starts
    // them again. Queued records stay queued. True when both have ended.
    // join: waits, within the same bound, until the threads have exited
    // (HvThreadStopAndJoin; outside the loader lock only).
    bool StopThreads(uint32_t waitMs, bool join = false);
    // With ms non-zero the writer also ends by itself once no record has
    // been written for ms, and the reconnect thread with it: a library that
    // is left alone keeps no thread running. Records still queued then go
    // first: the writer stays while the channel's connection attempt runs
    // and while the records are being delivered, at most
    // LOG_IDLE_DELIVERY_MS longer. 0 (the default): the writer runs until
    // stopped.
    void SetIdleStop(uint32_t ms);
    // 1 while a writer thread runs.
    int WriterRunning();

private:
    friend void LoggerCreate();
    static DWORD WINAPI WriterThread(void* param);
    // True when records were delivered.
    bool Flush(uint8_t* batch);
    bool FlushToServer(uint8_t* batch);
    bool FlushToFile(uint8_t* batch);
    // Moves up to ten of the oldest records into `batch`; returns how many.
    size_t TakeOldest(LogRecord* batch);

    CIPCClient client_;
    std::deque<LogRecord> queue_;
    CLock queueLock_;
    HvThread* writer_ = nullptr;     // under the queue mutex
    HvThread* retired_ = nullptr;    // a writer that ended by itself, until it is done
    volatile uint32_t mode_ = 0;
    volatile uint32_t idleStopMs_ = 0;
    bool holdWriter_ = false;        // queue without starting the writer
    volatile DWORD lastWrite_ = 0;   // tick of the newest record
    uint64_t delivered_ = 0;     // under the queue mutex
};

// Builds the process-wide logger (mode 1, the log server). Its threads
// start with the first record, never under the loader lock.
void LoggerCreate();
// Stops the threads (waiting a bounded time for them to be done with the
// logger) and drops what is queued. Threads hold references on their
// module, so when a library unloads they are done already and nothing
// waits. Not for process exit, when other threads are gone uncleaned.
void LoggerDestroy();
// The process-wide logger's StopThreads, which waits until the threads
// have exited; true also when there is none. Outside the loader lock: the
// library calls it when its last user goes.
bool LoggerStopThreads(uint32_t waitMs);
// The process-wide logger, or null outside LoggerCreate/LoggerDestroy.
CWinLogger* LoggerInstance();

// printf-style entry: formats into 4096 characters at most and queues the
// text. No logger, or a null format: nothing happens.
void LogPrintf(uint32_t level, const char* file, uint32_t line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Fixed markers around operations. Null names or files log as "".
void TraceEnter(const char* file, uint32_t line, const char* function);
void TraceLeave(const char* file, uint32_t line, const char* function, uint32_t status);
void TraceLeaveBool(const char* file, uint32_t line, const char* function, BOOL result);
void TraceError(const char* file, uint32_t line, const char* text, uint32_t code);
// Upper-case hex of at most 2048 bytes. Only for data known to be public.
void TraceHex(const char* file, uint32_t line, const char* label, const void* data, uint32_t length);
void TraceValue(const char* file, uint32_t line, const char* label, uint32_t value);
void TracePointer(const char* file, uint32_t line, const char* label, uintptr_t value);
void TraceText(const char* file, uint32_t line, const char* text);

#define TRACE_ENTER(fn) TraceEnter(__FILE__, __LINE__, (fn))
#define TRACE_LEAVE(fn, st) TraceLeave(__FILE__, __LINE__, (fn), (st))
#define TRACE_LEAVE_BOOL(fn, ok) TraceLeaveBool(__FILE__, __LINE__, (fn), (ok))
#define TRACE_ERROR(text, code) TraceError(__FILE__, __LINE__, (text), (code))
#define TRACE_VALUE(label, v) TraceValue(__FILE__, __LINE__, (label), (v))
#define TRACE_TEXT(text) TraceText(__FILE__, __LINE__, (text))
