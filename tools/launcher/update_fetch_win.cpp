#include "tools/launcher/update_fetch.h"

// Placeholder until the fetch lands.
const char kDescriptionPath[] = "/perbank/file/download/upgrade_dv.xml";
bool DescriptionUrl(const std::string&, std::string* url) {
    url->clear();
    return false;
}
int FetchUpgradeConfig(UpgradeConfig*) { return kFetchDownloadFailed; }
STDMETHODIMP CDownloadCallback::QueryInterface(REFIID, void** object) {
    *object = nullptr;
    return E_NOINTERFACE;
}
STDMETHODIMP_(ULONG) CDownloadCallback::AddRef() { return 0; }
STDMETHODIMP_(ULONG) CDownloadCallback::Release() { return 0; }
STDMETHODIMP CDownloadCallback::OnStartBinding(DWORD, IBinding*) { return E_NOTIMPL; }
STDMETHODIMP CDownloadCallback::GetPriority(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CDownloadCallback::OnLowResource(DWORD) { return E_NOTIMPL; }
STDMETHODIMP CDownloadCallback::OnProgress(ULONG, ULONG, ULONG, LPCWSTR) { return S_OK; }
STDMETHODIMP CDownloadCallback::OnStopBinding(HRESULT, LPCWSTR) { return E_NOTIMPL; }
STDMETHODIMP CDownloadCallback::GetBindInfo(DWORD*, BINDINFO*) { return E_NOTIMPL; }
STDMETHODIMP CDownloadCallback::OnDataAvailable(DWORD, DWORD, FORMATETC*, STGMEDIUM*) { return E_NOTIMPL; }
STDMETHODIMP CDownloadCallback::OnObjectAvailable(REFIID, IUnknown*) { return E_NOTIMPL; }
