// The token library's one path to its log: lines go to the configured
// LOGFILE when LOGLEVEL is above 0, and to a test observer. No PIN, PIN
// cryptogram or key byte is ever passed here.
#pragma once

#include <stdint.h>

void PklibTraceConfigure(int32_t level, const char* file);
void PklibTrace(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
typedef void (*PklibTraceObserver)(const char* text);
// For tests; set it while no other thread traces.
void PklibTraceSetObserver(PklibTraceObserver observer);
