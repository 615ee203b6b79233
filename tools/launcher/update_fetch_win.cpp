// The description's fetch over HTTPS, its parse and the keyed signature
// check; the download callback that reports the installer's progress.
#include "tools/launcher/update_fetch.h"

#include <wininet.h>

#include <string.h>

#include "tools/common/bank_page.h"
#include "tools/launcher/launcher_system.h"

const char kDescriptionPath[] = "/perbank/file/download/upgrade_dv.xml";

bool DescriptionUrl(const std::string& host, std::string* url) {
    url->clear();
    // Only a plain host (an optional port) makes the address: a scheme, a
    // path, a user part or a blank would let the setting point elsewhere.
    if (host.empty() || !IsPlainWebHost(host.c_str())) return false;
    *url = "https://" + host + kDescriptionPath;
    return true;
}

int FetchUpgradeConfig(UpgradeConfig* config) {
    if (config == nullptr) return kConfigBadArguments;
    bool plain = false;
    const std::string host = UpdateHost(&plain);
    std::string url;
    if (!plain || !DescriptionUrl(host, &url)) {
        LauncherDebugText("[更新配置]主机名设置不正确，不能下载更新配置\r\n");
        return kFetchDownloadFailed;
    }
    char file[MAX_PATH + 16] = {};
    const int made = MakeTempFileName(file, "QEV_DV_Upgrade", ".xml");
    if (made != 0) return made;

    DeleteUrlCacheEntryA(url.c_str());
    const HRESULT hr = URLDownloadToFileA(nullptr, url.c_str(), file, 0, nullptr);
    if (FAILED(hr)) {
        LauncherDebugTextF("从%s 下载文件失败，错误码为0x%08x!\r\n", url.c_str(),
                           static_cast<unsigned>(hr));
        return kFetchDownloadFailed;
    }
    LauncherDebugTextF("下载配置文件成功, 从 %s 下载\r\n", url.c_str());

    char driverText[kDriverTextSize] = {};
    const int parsed = ParseUpgradeConfig(file, config, driverText);
    if (parsed != 0) {
        LauncherDebugText("获取xml信息失败\r\n");
        return parsed;
    }
    uint32_t words[5];
    ReadDescriptionKey(words);
    char computed[41] = {};
    if (!KeyedSha1Hex(driverText, computed, words)) {
        LauncherDebugText("获取签名值失败\r\n");
        return kFetchDigestFailed;
    }
    if (strcmp(computed, config->signature) != 0) {
        LauncherDebugText("签名值校对失败\r\n");
        return kFetchSignatureMismatch;
    }
    return 0;
}

STDMETHODIMP CDownloadCallback::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IBindStatusCallback)) {
        *object = static_cast<IBindStatusCallback*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

// The callback lives as long as its owner: no reference count.
STDMETHODIMP_(ULONG) CDownloadCallback::AddRef() { return 0; }
STDMETHODIMP_(ULONG) CDownloadCallback::Release() { return 0; }

STDMETHODIMP CDownloadCallback::OnStartBinding(DWORD, IBinding*) { return E_NOTIMPL; }
STDMETHODIMP CDownloadCallback::GetPriority(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CDownloadCallback::OnLowResource(DWORD) { return E_NOTIMPL; }

STDMETHODIMP CDownloadCallback::OnProgress(ULONG done, ULONG total, ULONG, LPCWSTR) {
    // Reported only when the total is known and not smaller than the part
    // done; the window computes the percentage.
    if (m_owner != nullptr && m_message != 0 && total != 0 && total >= done) {
        PostMessageA(m_owner, m_message, static_cast<WPARAM>(done), static_cast<LPARAM>(total));
    }
    return S_OK;
}

STDMETHODIMP CDownloadCallback::OnStopBinding(HRESULT, LPCWSTR) { return E_NOTIMPL; }
STDMETHODIMP CDownloadCallback::GetBindInfo(DWORD*, BINDINFO*) { return E_NOTIMPL; }
STDMETHODIMP CDownloadCallback::OnDataAvailable(DWORD, DWORD, FORMATETC*, STGMEDIUM*) { return E_NOTIMPL; }
STDMETHODIMP CDownloadCallback::OnObjectAvailable(REFIID, IUnknown*) { return E_NOTIMPL; }
