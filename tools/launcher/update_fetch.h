// Fetching the update description over HTTPS and checking its signature;
// the download callback that reports progress to the launcher's window.
#pragma once

#include <windows.h>
#include <urlmon.h>

#include <string>

#include "tools/launcher/update_config.h"

// The description's path on the bank's web server.
extern const char kDescriptionPath[];  // "/perbank/file/download/upgrade_dv.xml"

// "https://" + host + kDescriptionPath; false (url cleared) when the host
// is not a plain host.
bool DescriptionUrl(const std::string& host, std::string* url);

// Downloads the description to a temporary name, parses it and checks the
// keyed signature with the deployment's words. 0 or a negative code
// (kTemp*, kConfig*, kFetch*), each with its debug text.
int FetchUpgradeConfig(UpgradeConfig* config);

// Handed to URLDownloadToFileA: OnProgress posts message to owner with
// wParam = bytes done and lParam = total when the total is known and not
// smaller than the bytes done. Not reference counted (AddRef and Release
// give 0): it lives as long as its owner.
class CDownloadCallback : public IBindStatusCallback {
public:
    CDownloadCallback(HWND owner, UINT message) : m_owner(owner), m_message(message) {}
    virtual ~CDownloadCallback() = default;
    void SetOwner(HWND owner, UINT message) { m_owner = owner; m_message = message; }

    STDMETHODIMP QueryInterface(REFIID riid, void** object) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP OnStartBinding(DWORD reserved, IBinding* binding) override;
    STDMETHODIMP GetPriority(LONG* priority) override;
    STDMETHODIMP OnLowResource(DWORD reserved) override;
    STDMETHODIMP OnProgress(ULONG done, ULONG total, ULONG status, LPCWSTR text) override;
    STDMETHODIMP OnStopBinding(HRESULT result, LPCWSTR error) override;
    STDMETHODIMP GetBindInfo(DWORD* flags, BINDINFO* info) override;
    STDMETHODIMP OnDataAvailable(DWORD flags, DWORD size, FORMATETC* format, STGMEDIUM* medium) override;
    STDMETHODIMP OnObjectAvailable(REFIID riid, IUnknown* object) override;

private:
    HWND m_owner;
    UINT m_message;
};
