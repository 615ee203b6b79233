// Request/response channel to the log server over a named session: one
// shared-memory object, a request mutex and request, response and
// connected events. Whoever comes first (client or server) creates each
// object; the other opens it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <windows.h>

#include <vector>

#include "libs/oslayer/hv_status.h"
#include "libs/oslayer/sharemem.h"
#include "libs/oslayer/sync.h"

#define HV_LOG_SESSION_NAME "{CBF824D9-7526-4a1b-8105-BC0F0A0C7C14}"

enum : uint32_t {
    SHM_MAX_SESSION_NAME = 128,
    SHM_HEADER_SIZE = 256,
    SHM_LOG_DATA_SIZE = 0x10000,
    SHM_MESSAGE_REQUEST = 2,
    // Bounds on every wait of an exchange, so that a stuck or hostile
    // server can delay a logging thread but never hold it.
    SHM_REQUEST_MUTEX_WAIT_MS = 1000,
    SHM_GUARD_WAIT_MS = 1000,
    SHM_RESPONSE_WAIT_MS = 2000,
    SHM_HEARTBEAT_WAIT_MS = 500,
};

// Object base names of a session S (each then named by the OS layer).
#define SHM_REQUEST_MUTEX_SUFFIX "_Mutex_Communication"
#define SHM_REQUEST_EVENT_SUFFIX "_Event_Request"
#define SHM_RESPONSE_EVENT_SUFFIX "_Event_Response"
#define SHM_CONNECTED_EVENT_SUFFIX "_Event_Connected"

// Header at payload offset 0, written by the client for a request and read
// back (length, offset) for a response.
#pragma pack(push, 4)
struct IpcHeader {
    uint8_t zero0[8];
    uint32_t messageType;  // 2 = request
    uint32_t zero1;
    uint32_t dataLength;
    uint32_t dataOffset;   // within the payload; 256 for requests
    uint8_t zero2[232];
};
#pragma pack(pop)
static_assert(sizeof(IpcHeader) == 256, "IpcHeader layout");
static_assert(offsetof(IpcHeader, messageType) == 8, "IpcHeader layout");
static_assert(offsetof(IpcHeader, dataLength) == 16, "IpcHeader layout");
static_assert(offsetof(IpcHeader, dataOffset) == 20, "IpcHeader layout");

struct ShmSessionParams {
    uint32_t kind;          // the client sets 1
    uint32_t reserved;
    uint8_t reserved2[260];
    char name[260];
    uint32_t dataSize;      // 65536 for the logger
};

typedef HvShareMem* ShmHandle;  // a session is known by its shared memory

struct ShmSessionRecord {
    HvShareMem* memory;
    HANDLE requestMutex;
    HANDLE requestEvent;
    HANDLE responseEvent;
    char name[SHM_MAX_SESSION_NAME + 1];
    HANDLE connectedEvent;
    uint32_t uses;          // the table's own reference plus lookups in use
};

// A lock of this process only: a critical section, so that taking it when
// it is free is no system call (under Wine, no round trip to the
// wineserver). Recursive, as the kernel mutex it replaced was. Lock and
// Unlock return 1.
class CLock {
public:
    CLock() { InitializeCriticalSection(&section_); }
    ~CLock() { DeleteCriticalSection(&section_); }
    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;
    int Lock() {
        EnterCriticalSection(&section_);
        return 1;
    }
    int Unlock() {
        LeaveCriticalSection(&section_);
        return 1;
    }

private:
    CRITICAL_SECTION section_;
};

// The connected sessions of one process, keyed by handle. A record lives
// while it is in the table or a lookup still uses it: the finds take a
// reference that the caller gives back with Release, so a disconnect on
// another thread never frees a record in use.
class CCommShmSessionRecord {
public:
    // A referenced record, or null.
    ShmSessionRecord* FindByHandle(ShmHandle handle);
    ShmSessionRecord* FindByName(const char* name);
    // Adds the record (the table holds its reference) and returns it. When
    // a record of that name is already present (another thread connected
    // first), that one is returned, referenced, and `record` is not added.
    // Null when the table cannot grow.
    ShmSessionRecord* Insert(ShmSessionRecord* record);
    // Takes the record out of the table and hands the table's reference to
    // the caller; null when unknown.
    ShmSessionRecord* Remove(ShmHandle handle);
    // Gives back one reference; true when it was the last, and the caller
    // then destroys the record.
    bool Release(ShmSessionRecord* record);
    // Removes every record (the caller destroys them).
    std::vector<ShmSessionRecord*> TakeAll();

private:
    CLock lock_;
    std::vector<ShmSessionRecord*> records_;
};

class CHvShmCommunication {
public:
    ~CHvShmCommunication();

    // Opens or creates the session objects and waits up to waitMs for the
    // server's heartbeat (cut short when `abort`, if given, is set). 0 and
    // *handle set, 258 when no heartbeat came, or the first failing call's
    // error.
    HvErrorCode Connect(const ShmSessionParams* params, uint32_t waitMs, ShmHandle* handle,
                        HANDLE abort = nullptr);
    // 0, or HV_E_NOT_CONNECTED for an unknown handle.
    HvErrorCode Disconnect(ShmHandle handle);
    // Resets the connected event and waits up to 500 ms for the server to
    // set it again. Returns the wait result (0 or 258), or
    // HV_E_NOT_CONNECTED for an unknown handle.
    HvErrorCode IsConnected(ShmHandle handle, uint32_t* connected);
    // Sends `length` bytes and, when `response` is given, reads the
    // server's answer into it. 0; HV_E_INVALID_PARAMETER; HV_E_NOT_CONNECTED
    // (unknown handle, or the server stopped its heartbeat);
    // HV_E_DATA_TOO_LONG; HV_E_BUFFER_TOO_SMALL (answer longer than
    // capacity); HV_E_WAIT_FAILED (a bounded wait ran out).
    HvErrorCode Request(ShmHandle handle, const void* data, uint32_t length, void* response, uint32_t capacity);
    // Opens or creates the session objects into *record.
    static HvErrorCode GenerateRecord(const ShmSessionParams* params, ShmSessionRecord* record);

private:
    static void DestroyRecord(ShmSessionRecord* record);
    void ReleaseRecord(ShmSessionRecord* record);
    HvErrorCode Exchange(ShmSessionRecord* record, ShmHandle handle, const void* data, uint32_t length,
                         void* response, uint32_t capacity);
    HvErrorCode WaitHeartbeat(ShmSessionRecord* record, uint32_t waitMs, HANDLE abort = nullptr);

    CCommShmSessionRecord table_;
};

// The process-wide instance.
CHvShmCommunication& ShmCommunication();

HvErrorCode ShmConnect(const ShmSessionParams* params, uint32_t waitMs, ShmHandle* handle);
HvErrorCode ShmDisconnect(ShmHandle handle);
HvErrorCode ShmIsConnected(ShmHandle handle, uint32_t* connected);
HvErrorCode ShmRequest(ShmHandle handle, const void* data, uint32_t length, void* response, uint32_t capacity);

// The client side of one session, kept alive by a reconnect thread.
class IIPCClient {
public:
    virtual int Send(const void* batch) = 0;

protected:
    ~IIPCClient() = default;
};

class CIPCClient : public IIPCClient {
public:
    // Size of what Send transmits: one logger batch.
    static constexpr uint32_t kBatchSize = 61440;

    CIPCClient();
    virtual ~CIPCClient();
    CIPCClient(const CIPCClient&) = delete;
    CIPCClient& operator=(const CIPCClient&) = delete;

    // 1, or 0 for a null name or one longer than 128 characters.
    int SetSession(const char* name);
    // 1 when the batch (kBatchSize bytes) was delivered and answered. The
    // first call starts the reconnect thread; until it has connected, 0.
    int Send(const void* batch) override;
    // One reconnect round (checks the heartbeat, reconnects after a loss).
    void Reconnect();
    // Asks the reconnect thread to end and waits up to waitMs for it; the
    // session stays connected and the next Send starts the thread again.
    // True when no thread runs any more. join: waits, within the same
    // bound, until the thread has exited (HvThreadStopAndJoin).
    bool StopThread(uint32_t waitMs, bool join = false);
    // Stops the reconnect thread (bounded) and leaves the session.
    void Shutdown();
    // True while a connection attempt is due or in progress: from the start
    // of a reconnect thread on an unconnected session until its attempt has
    // ended (connected or not), and during any attempt. Every wait of an
    // attempt is bounded. A new thread's attempt counts only when none has
    // failed in the last kRetryAfterFailMs: a server that is not there is
    // not waited for after every few records; nor when the session's
    // objects do not exist, so that no server (or client) has made them.
    bool ConnectPending();
    static constexpr uint32_t kRetryAfterFailMs = 5000;

private:
    static DWORD WINAPI ThreadProc(void* param);
    void StartThreadLocked();
    // The session's connected event exists (one open, no wait).
    bool SessionObjectsExist();
    // A round whose heartbeat wait ends early when `abort` is set.
    void Reconnect(HANDLE abort);

    bool sessionSet_ = false;
    HvThread* thread_ = nullptr;     // under mutex_
    volatile LONG connecting_ = 0;   // written under mutex_
    bool failed_ = false;            // the last attempt failed (under mutex_)
    DWORD failedAt_ = 0;             // and when
    CLock mutex_;
    ShmHandle handle_ = nullptr;
    ShmSessionParams params_ = {};
};
