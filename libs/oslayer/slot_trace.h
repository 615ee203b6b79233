// The token access library's one path to the log. On Windows every text
// goes to the OS layer's logger (LogPrintf); natively it is dropped. A test
// may watch every text as well, which is how the tests prove that no PIN,
// PIN cryptogram, PIN challenge or key material is ever traced.
#ifndef II_SLOT_SLOT_TRACE_H
#define II_SLOT_SLOT_TRACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// printf-style; the text is cut to 4095 characters.
void SlotTrace(const char* file, uint32_t line, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// Upper-case hex of data after label ("label=HEX"), at most 2048 bytes.
// Only for data known to be public.
void SlotTraceHex(const char* file, uint32_t line, const char* label, const uint8_t* data, uint32_t length);

// Observer that sees every formatted text (null removes it). For tests;
// set it while no other thread traces.
typedef void (*SlotTraceObserver)(const char* text);
void SlotTraceSetObserver(SlotTraceObserver observer);

#ifdef __cplusplus
}
#endif

#define SLOT_TRACE(...) SlotTrace(__FILE__, __LINE__, __VA_ARGS__)

#endif
