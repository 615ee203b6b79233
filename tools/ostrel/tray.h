// The token manager's icon in the notification area.
#pragma once

#include <windows.h>

#include <string>

class CTrayIcon {
public:
    // owner gets callback (0x550) with the mouse message in lParam.
    CTrayIcon(HWND owner, UINT callback) : m_owner(owner), m_callback(callback) {}
    // NIM_ADD: id, the icon resource (NIF_ICON only when it loads, 32x32)
    // and the tip (NIF_TIP when given).
    bool Add(UINT id, UINT icon_resource, const std::wstring& tip);
    // NIM_DELETE with the owner and id only.
    bool Delete(UINT id);
    HWND Owner() const { return m_owner; }

private:
    HWND m_owner;
    UINT m_callback;
};
