// A provider-side process for the log channel: writes trace markers and N
// numbered records through the library's logger, waits until the writer
// has shipped them, and exits 0 (1 when they could not all be sent).
//   logclient N
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include "libs/oslayer/logger.h"

int main(int argc, char** argv) {
    int n = argc > 1 ? atoi(argv[1]) : 5;
    LoggerCreate();
    TRACE_ENTER("logclient");
    for (int i = 0; i < n; ++i) {
        LogPrintf(LOG_LEVEL_TRACE, __FILE__, __LINE__, "record %d of %d from process %lu", i + 1, n,
                  static_cast<unsigned long>(GetCurrentProcessId()));
    }
    TRACE_VALUE("records", static_cast<uint32_t>(n));
    TRACE_LEAVE("logclient", 0);
    // Ours plus any note the logger wrote of its own.
    const uint64_t ours = static_cast<uint64_t>(n) + 3;
    DWORD start = GetTickCount();
    CWinLogger* logger = LoggerInstance();
    while ((logger->QueuedCount() != 0 || logger->DeliveredCount() < ours) && GetTickCount() - start < 15000) {
        Sleep(20);
    }
    int rc = logger->QueuedCount() == 0 && logger->DeliveredCount() >= ours ? 0 : 1;
    LoggerDestroy();
    return rc;
}
