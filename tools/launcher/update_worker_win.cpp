// The launcher's worker: fetch and check the description, download the
// installer, check its SHA-1 on a handle that keeps the file from being
// changed, start it silently and wait for it, then tell the window what to
// show and close it.
#include "tools/launcher/update_worker.h"

#include <wininet.h>

#include <string.h>

#include "tools/launcher/launcher_system.h"

namespace {

InstallerCheckedHook g_installerChecked = nullptr;

// Checks the downloaded installer against the description's hash and, on
// a match, starts it with "/s" and waits for it. The file is opened without
// write or delete sharing before it is hashed, and that handle is kept
// until the installer's process has started: nothing can change or replace
// the file between the check and the start. False when the installer did
// not run to its end as a success; *checked tells whether the hash matched.
bool CheckAndRunInstaller(WorkerContext& context, const char* file, bool* checked) {
    *checked = false;
    HANDLE locked = CreateFileA(file, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (locked == INVALID_HANDLE_VALUE) {
        LauncherDebugText("计算文件Hash值失败\r\n");
        return false;
    }
    char hex[41] = {};
    if (!Sha1OfHandle(locked, hex)) {
        CloseHandle(locked);
        LauncherDebugText("计算文件Hash值失败\r\n");
        return false;
    }
    if (lstrcmpiA(hex, context.config->hash) != 0) {
        CloseHandle(locked);
        LauncherDebugText("文件校验SHA1值失败\r\n");
        return false;
    }
    *checked = true;
    UpdateView& view = *context.view;
    view.ShowProgressBar(false);
    view.ShowTip(4);
    view.Redraw();
    view.Pause(600);
    InterlockedExchange(context.install_result, 1);
    view.SetTopmost(false);
    if (g_installerChecked != nullptr) g_installerChecked(file);
    // RunAndWait closes the handle once the process has started (or when
    // it cannot start).
    const bool started = RunAndWait(file, "/s", SW_SHOWNORMAL, true, locked);
    return started && InterlockedCompareExchange(context.install_result, 0, 0) != 0;
}

}  // namespace

std::string UpdateView::TipText(int tip) const {
    return tip == 6 ? "安装Velmo管理工具成功" : std::string();
}

void SetInstallerCheckedHook(InstallerCheckedHook hook) { g_installerChecked = hook; }

int UpdateWorker(WorkerContext& context) {
    if (context.view == nullptr || context.config == nullptr || context.install_result == nullptr) {
        return kWorkerNothingToInstall;
    }
    UpdateView& view = *context.view;
    UpgradeConfig& config = *context.config;
    int result = kWorkerManagerEdition;
    if (context.autorun || !IsManagerEditionInstalled()) {
        view.ShowTip(1);
        memset(&config, 0, sizeof config);
        result = FetchUpgradeConfig(&config);
        if (result != 0 && result != kWorkerDownloadFailed) result = kWorkerNothingToInstall;
        if (result == 0) {
            if (config.enabled == 0) {
                LauncherDebugText("[更新配置]没有启用\r\n");
                result = kWorkerNothingToInstall;
            } else if (static_cast<uint32_t>(config.installed_version) >=
                       static_cast<uint32_t>(config.latest_version)) {
                LauncherDebugText("系统上已经安装更新的版本\r\n");
                result = kWorkerNothingToInstall;
            }
        }
        // The installer goes into a folder of this run's own that only the
        // user can write to: a program started from a shared temporary
        // folder would find there any DLL another program put beside it.
        char file[MAX_PATH + 16] = {};
        std::string folder;
        if (result == 0) {
            result = kWorkerNothingToInstall;
            if (MakeRunFolder(&folder) != 0 || MakeTempFileNameIn(folder, file, "QEV_DV_Setup", ".exe") != 0) {
                file[0] = 0;
            }
        }
        if (result == kWorkerNothingToInstall && file[0] != 0) {
            view.ShowProgressBar(true);
            view.ShowTip(2);
            DeleteUrlCacheEntryA(config.url);
            const HRESULT hr = URLDownloadToFileA(nullptr, config.url, file, 0, context.callback);
            if (FAILED(hr)) {
                LauncherDebugTextF("从%s 下载到 %s下载文件失败，错误码为0x%08x!\r\n", config.url, file,
                                   static_cast<unsigned>(hr));
                result = kWorkerDownloadFailed;
            } else {
                LauncherDebugTextF("下载配置文件成功, 从 %s 下载\r\n", config.url);
                bool checked = false;
                const bool ran = CheckAndRunInstaller(context, file, &checked);
                if (checked) {
                    if (ran) {
                        LauncherDebugText(view.TipText(6).c_str());
                        view.ShowTip(6);
                    } else {
                        LauncherDebugText("运行软件包失败\r\n");
                        view.ShowTip(5);
                    }
                    result = kWorkerInstallerRan;
                }
            }
        }
        RemoveRunFolder(folder);
    }
    view.SetTopmost(true);
    view.Redraw();
    if (result == kWorkerNothingToInstall) view.ShowTip(7);
    if (result == kWorkerDownloadFailed) view.ShowTip(3);
    if (result == kWorkerManagerEdition) view.ShowTip(8);
    view.Pause(result == kWorkerInstallerRan ? 3000 : 6000);
    view.Close();
    return result;
}
