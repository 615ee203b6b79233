// Fuzz target of the configuration reader: the bytes as an enciphered file
// and, separately, as deciphered INI text, through every settings reader.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "legacy/pklib/pklib_config.h"
#include "tests/fuzz/fuzz_target.h"

static void ReadSettings(const char* text, size_t length) {
    CfgStream* s = nullptr;
    if (CfgOpenText(text, length, &s) != kCfgOk) {
        return;
    }
    PklibSettings p;
    LoadPklibConfig(s, &p);
    Pkcs11Settings q;
    LoadPkcs11Config(s, &q);
    char buf[16];
    uint32_t n = sizeof(buf);
    CfgGetString(s, "ECLIB", "LOGFILE", "x", buf, &n);
    int32_t v = 0;
    CfgGetInt(s, "ECLIB", "MAX_PIN_LEN", 8, &v);
    CfgClose(s);
}

II_FUZZ_TARGET(pklib_config) {
    char* text = nullptr;
    int32_t n = CfgDecodeFile(data, size, &text);
    if (n >= 0) {
        ReadSettings(text, static_cast<size_t>(n));
    }
    free(text);
    ReadSettings(reinterpret_cast<const char*>(data), size);
    return 0;
}
