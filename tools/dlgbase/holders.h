// Owners of Win32 resources that give them back when they go out of scope:
// GDI objects, kernel handles, device contexts, critical sections and
// named mutexes. Each holder owns one resource and is movable, not
// copyable.
#pragma once

#include <windows.h>

#include <utility>

// A GDI object (HFONT, HBITMAP, HPEN, HBRUSH, HRGN) deleted with
// DeleteObject. It must not be selected into a DC when the holder ends.
template <class T>
class CGdiObject {
public:
    CGdiObject() = default;
    explicit CGdiObject(T object) : m_object(object) {}
    ~CGdiObject() { Reset(); }
    CGdiObject(CGdiObject&& other) noexcept : m_object(other.Release()) {}
    CGdiObject& operator=(CGdiObject&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    CGdiObject(const CGdiObject&) = delete;
    CGdiObject& operator=(const CGdiObject&) = delete;

    T Get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    void Reset(T object = nullptr) {
        if (m_object != nullptr) {
            DeleteObject(m_object);
        }
        m_object = object;
    }
    T Release() {
        T object = m_object;
        m_object = nullptr;
        return object;
    }

private:
    T m_object = nullptr;
};

// A kernel handle closed with CloseHandle; null and INVALID_HANDLE_VALUE
// both mean "none".
class CScopedHandle {
public:
    CScopedHandle() = default;
    explicit CScopedHandle(HANDLE handle) : m_handle(handle) {}
    ~CScopedHandle() { Reset(); }
    CScopedHandle(CScopedHandle&& other) noexcept : m_handle(other.Release()) {}
    CScopedHandle& operator=(CScopedHandle&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    CScopedHandle(const CScopedHandle&) = delete;
    CScopedHandle& operator=(const CScopedHandle&) = delete;

    HANDLE Get() const { return m_handle; }
    bool Valid() const { return m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE; }
    void Reset(HANDLE handle = nullptr) {
        if (Valid()) {
            CloseHandle(m_handle);
        }
        m_handle = handle;
    }
    HANDLE Release() {
        HANDLE handle = m_handle;
        m_handle = nullptr;
        return handle;
    }

private:
    HANDLE m_handle = nullptr;
};

// The DC of a window (GetDC / ReleaseDC).
class CWindowDC {
public:
    explicit CWindowDC(HWND hwnd) : m_hwnd(hwnd), m_dc(GetDC(hwnd)) {}
    ~CWindowDC() {
        if (m_dc != nullptr) {
            ReleaseDC(m_hwnd, m_dc);
        }
    }
    CWindowDC(const CWindowDC&) = delete;
    CWindowDC& operator=(const CWindowDC&) = delete;
    HDC Get() const { return m_dc; }

private:
    HWND m_hwnd;
    HDC m_dc;
};

// A memory DC compatible with another (CreateCompatibleDC / DeleteDC).
class CMemoryDC {
public:
    explicit CMemoryDC(HDC like) : m_dc(CreateCompatibleDC(like)) {}
    ~CMemoryDC() {
        if (m_dc != nullptr) {
            DeleteDC(m_dc);
        }
    }
    CMemoryDC(const CMemoryDC&) = delete;
    CMemoryDC& operator=(const CMemoryDC&) = delete;
    HDC Get() const { return m_dc; }

private:
    HDC m_dc;
};

// Selects an object into a DC and selects the previous one back.
class CSelectObject {
public:
    CSelectObject(HDC dc, HGDIOBJ object) : m_dc(dc), m_old(object != nullptr ? SelectObject(dc, object) : nullptr) {}
    ~CSelectObject() {
        if (m_old != nullptr) {
            SelectObject(m_dc, m_old);
        }
    }
    CSelectObject(const CSelectObject&) = delete;
    CSelectObject& operator=(const CSelectObject&) = delete;

private:
    HDC m_dc;
    HGDIOBJ m_old;
};

class CCriticalSection {
public:
    CCriticalSection() { InitializeCriticalSection(&m_section); }
    ~CCriticalSection() { DeleteCriticalSection(&m_section); }
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;
    void Lock() { EnterCriticalSection(&m_section); }
    void Unlock() { LeaveCriticalSection(&m_section); }

private:
    CRITICAL_SECTION m_section;
};

// Holds a critical section for its scope.
class CLock {
public:
    explicit CLock(CCriticalSection& section) : m_section(section) { m_section.Lock(); }
    ~CLock() { m_section.Unlock(); }
    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;

private:
    CCriticalSection& m_section;
};

// Waits for a mutex (up to timeoutMs) and releases it at the end of the
// scope when it was taken. An abandoned mutex counts as taken.
class CMutexLock {
public:
    CMutexLock(HANDLE mutex, DWORD timeoutMs) : m_mutex(mutex) {
        if (mutex != nullptr) {
            DWORD rc = WaitForSingleObject(mutex, timeoutMs);
            m_owned = rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED;
        }
    }
    ~CMutexLock() {
        if (m_owned) {
            ReleaseMutex(m_mutex);
        }
    }
    CMutexLock(const CMutexLock&) = delete;
    CMutexLock& operator=(const CMutexLock&) = delete;
    bool Owned() const { return m_owned; }

private:
    HANDLE m_mutex;
    bool m_owned = false;
};
