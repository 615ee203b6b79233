#include "tools/launcher/update_worker.h"

// Placeholder until the worker lands.
int UpdateWorker(WorkerContext&) { return kWorkerNothingToInstall; }
void SetInstallerCheckedHook(InstallerCheckedHook) {}
