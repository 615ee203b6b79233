// The certificate registrar's process-wide settings, for the registration
// work.
#pragma once

#include <stdint.h>

// The language index taken at start (tools/seltra/ui_language.h): 0
// Simplified Chinese, 1 English, 2 Traditional Chinese.
uint8_t RegistrarLanguage();
