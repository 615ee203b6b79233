// The test build's record lines (SELTRA_TEST_BUILD): what the registrar
// did, appended to the file that SELTRA_TEST_MARKER names. Seltra.exe
// writes none.
#pragma once

#ifdef SELTRA_TEST_BUILD
#include <stdio.h>

#include "tools/common/test_marker.h"

inline void SeltraMarker(const char* what) { AppendTestMarker("SELTRA_TEST_MARKER", what); }
template <typename... Args>
void SeltraMarkerF(const char* format, Args... args) {
    char what[96];
    snprintf(what, sizeof(what), format, args...);
    SeltraMarker(what);
}
#else
inline void SeltraMarker(const char*) {}
template <typename... Args>
void SeltraMarkerF(const char*, Args...) {}
#endif
