/*
 * Formats trace texts and hands each to Emit, which passes it to the observer when one is set and,
 * on Windows, to the logger at trace level. SlotTrace and SlotTraceHex both end in Emit, and the
 * observer is one pointer shared by every thread.
 */
#include "libs/oslayer/slot_trace.h"

#include <stdarg.h>
#include <stdio.h>

#include <string>

#include "libs/base/hex.h"

#ifdef _WIN32
#include "libs/oslayer/logger.h"
#endif

namespace {
SlotTraceObserver volatile g_observer = nullptr;

void Emit(const char* file, uint32_t line, const char* text) {
    // The observer is read once, so the null test and the call use the same pointer.
    SlotTraceObserver obs = g_observer;
    if (obs != nullptr) {
        obs(text);
    }
#ifdef _WIN32
    LogPrintf(LOG_LEVEL_TRACE, file, line, "%s", text);
#else
    (void)file;
    (void)line;
#endif
}
}  // namespace

extern "C" void SlotTrace(const char* file, uint32_t line, const char* format, ...) {
    if (format == nullptr) {
        return;
    }
    char text[4096];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    Emit(file, line, text);
}

extern "C" void SlotTraceHex(const char* file, uint32_t line, const char* label, const uint8_t* data,
                             uint32_t length) {
    // More than 2048 bytes are cut to 2048, so 3000 bytes give 4096 hex digits; null data gives an
    // empty hex part after "label=".
    if (length > 2048 || data == nullptr) {
        length = data == nullptr ? 0 : 2048;
    }
    std::string text = label != nullptr ? label : "";
    text += '=';
    size_t at = text.size();
    // HexWrite gets the 2*length digits plus one extra byte, which is trimmed again after it has
    // written.
    text.resize(at + 2 * static_cast<size_t>(length) + 1);
    ii_base::HexWrite(&text[at], data, length, false);
    text.resize(text.size() - 1);
    Emit(file, line, text.c_str());
}

extern "C" void SlotTraceSetObserver(SlotTraceObserver observer) { g_observer = observer; }
