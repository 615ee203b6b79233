// The reader of the deployment settings (on Windows the values under HKLM
// II_CONFIG_REGISTRY_KEY). Natively there is no settings store: every read
// finds nothing, so the built-in values apply.
#pragma once

#include <stdint.h>

// Reads the REG_BINARY value `name` of exactly len bytes (1 to 1024) into
// out. Returns 1 when found with that length, else 0 (out untouched).
int ConfigReadBinary(const char* name, uint8_t* out, uint32_t len);

// Reads the REG_SZ value `name` into out (cap characters, at least 1) and
// terminates it. Returns 1 when found, else 0 (also for a value longer
// than cap - 1 bytes; out is then the empty text).
int ConfigReadText(const char* name, char* out, uint32_t cap);

// Reads the REG_SZ value `name` of at most cap bytes into out (cap 1 to
// 1024) and terminates it within cap bytes: a stored text of exactly cap bytes
// without its zero keeps its first cap - 1. Returns 1 when found, else 0
// (also for a longer value; out is then the empty text).
int ConfigReadTextCut(const char* name, char* out, uint32_t cap);

// Reads the REG_DWORD value `name` into *out. Returns 1 when found with
// type and size right, else 0 (*out untouched).
int ConfigReadDword(const char* name, uint32_t* out);

// The same under another HKLM subkey, opened in the registry view that
// `view` names (0 the caller's own, or the system's KEY_WOW64_32KEY or
// KEY_WOW64_64KEY bits; other bits are ignored).
int ConfigReadDwordAt(const char* subkey, uint32_t view, const char* name, uint32_t* out);
