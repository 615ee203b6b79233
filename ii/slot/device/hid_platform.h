// The HID, SetupAPI, kernel32 and user32 functions the II token transport
// calls, gathered in one table so that the transport above it is the same
// whether it talks to real devices or to the virtual token of the tests.
#ifndef II_SLOT_HID_PLATFORM_H
#define II_SLOT_HID_PLATFORM_H

#ifdef _WIN32

#include <windows.h>
#include <setupapi.h>
#include <hidsdi.h>

#ifdef __cplusplus
extern "C" {
#endif

// Each member has the signature and the contract of the Windows function of
// the same name (results and GetLastError codes as Windows documents them).
typedef struct HidPlatform {
    void(__stdcall* HidD_GetHidGuid)(GUID* hid_guid);
    HDEVINFO(WINAPI* SetupDiGetClassDevsA)(const GUID* class_guid, PCSTR enumerator, HWND parent, DWORD flags);
    BOOL(WINAPI* SetupDiEnumDeviceInterfaces)(HDEVINFO set, PSP_DEVINFO_DATA info, const GUID* class_guid,
                                              DWORD index, PSP_DEVICE_INTERFACE_DATA data);
    BOOL(WINAPI* SetupDiGetDeviceInterfaceDetailA)(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                                   PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size,
                                                   PDWORD required, PSP_DEVINFO_DATA info);
    BOOL(WINAPI* SetupDiDestroyDeviceInfoList)(HDEVINFO set);
    HANDLE(WINAPI* CreateFileA)(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                DWORD disposition, DWORD flags, HANDLE template_file);
    BOOL(WINAPI* CloseHandle)(HANDLE handle);
    BOOLEAN(__stdcall* HidD_GetAttributes)(HANDLE device, PHIDD_ATTRIBUTES attributes);
    BOOLEAN(__stdcall* HidD_SetFeature)(HANDLE device, PVOID report, ULONG length);
    BOOLEAN(__stdcall* HidD_GetFeature)(HANDLE device, PVOID report, ULONG length);
    HDEVNOTIFY(WINAPI* RegisterDeviceNotificationW)(HANDLE recipient, LPVOID filter, DWORD flags);
    BOOL(WINAPI* UnregisterDeviceNotification)(HDEVNOTIFY notification);
} HidPlatform;

// The binding to the system's hid.dll, setupapi.dll, user32.dll and
// kernel32, loaded once by full path from the system directory. Null when
// a library or one of its functions cannot be had. The table is static and
// never freed.
const HidPlatform* HidPlatformSystem(void);

// The table the transport uses: the system binding unless another one was
// installed. Null as above.
const HidPlatform* HidPlatformActive(void);

// Makes table the active one (null restores the system binding): the seam
// through which tests put the virtual token's HID shim in place. Never
// exported from a deliverable, so only code linked into the same module
// can call it. Call before the transport's first use; the table must
// outlive it.
void HidPlatformInstall(const HidPlatform* table);

#ifdef __cplusplus
}
#endif

#endif  // _WIN32

#endif
