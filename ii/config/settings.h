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
