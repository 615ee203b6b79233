// The launcher's worker: fetch and check the description, download and
// check the installer, hand it over, and tell the window what to show.
#pragma once

#include <windows.h>

#include <string>

#include "tools/launcher/update_config.h"
#include "tools/launcher/update_fetch.h"

// The worker's results.
enum : int {
    kWorkerInstallerRan = 0,
    kWorkerManagerEdition = -0xFFF8,
    kWorkerNothingToInstall = -0xFFF9,  // nothing newer, or a check failed
    kWorkerDownloadFailed = -0xFFFC,
};

// What the worker asks of the window (the program sends its registered
// messages; a test records).
class UpdateView {
public:
    virtual ~UpdateView() = default;
    virtual void ShowTip(int tip) = 0;  // 1 to 8
    virtual void ShowProgressBar(bool shown) = 0;
    virtual void SetTopmost(bool topmost) = 0;
    virtual void Redraw() = 0;
    virtual void Pause(DWORD ms) = 0;
    virtual void Close() = 0;  // posts WM_CLOSE
    // The text of a tip in the window's language (UTF-8), which the worker
    // also leaves as a debug text; by default the Simplified Chinese one.
    virtual std::string TipText(int tip) const;
};

struct WorkerContext {
    UpdateView* view = nullptr;
    bool autorun = false;
    // Set to 1 before the installer starts; message 0x4F0 writes it on the
    // window's thread (interlocked on both sides).
    volatile LONG* install_result = nullptr;
    // The download's progress reports (owner and message may be null).
    CDownloadCallback* callback = nullptr;
    UpgradeConfig* config = nullptr;
};

// The worker's steps; the result above. The view is asked to close at the
// end (after 3 s when the installer ran, 6 s otherwise).
int UpdateWorker(WorkerContext& context);

// Test seam: called with the installer's path between its check and its
// start, while the launcher holds it locked (null: none).
using InstallerCheckedHook = void (*)(const char* path);
void SetInstallerCheckedHook(InstallerCheckedHook hook);
