/*
 * Reads the [ECLIB] keys through the configuration reader into a scratch XcSettings seeded by
 * XcDefaultSettings. A key that is missing keeps its default, and a failed read leaves the
 * caller's struct untouched. ReadSection requires LOGFILE and LOGLEVEL and reads the other
 * integers with their current values as fallbacks. It then applies DONT_NEED_PIN and clamps both
 * PIN lengths, tracing each clamp to the debugger output on Windows or to stderr elsewhere.
 */
#include "legacy/xc/xc_settings.h"

#include <stdio.h>
#include <string.h>

#include "extui/pin_transfer.h"
#include "legacy/pklib/pklib_config.h"

#if defined(_WIN32)
#include <windows.h>
#endif

// Compilation fails unless the settings' PIN ceiling equals the transfer limit, so a clamped
// MAX_PIN_LEN never exceeds what the PIN transfer carries.
static_assert(static_cast<uint32_t>(kXcPinLenCeiling) == static_cast<uint32_t>(kPinTransferMaxPin), "PIN length ceiling");

namespace {

const char kSection[] = "ECLIB";

void Trace(const char* line) {
#if defined(_WIN32)
    OutputDebugStringA(line);
#else
    fputs(line, stderr);
#endif
}

// Brings *value into [low, high]; traces the key (never a value of a secret:
// these are lengths) when it had to.
void Clamp(const char* name, int32_t low, int32_t high, int32_t* value) {
    int32_t was = *value;
    if (was < low) {
        *value = low;
    } else if (was > high) {
        *value = high;
    } else {
        return;
    }
    char line[128];
    snprintf(line, sizeof(line), "XC settings: %s %ld out of %ld..%ld, %ld used\n", name, static_cast<long>(was),
             static_cast<long>(low), static_cast<long>(high), static_cast<long>(*value));
    Trace(line);
}

uint32_t ReadSection(CfgStream* s, XcSettings* v) {
    // The buffer size, which leaves room for the terminator, bounds how long a LOGFILE the reader
    // accepts.
    uint32_t length = sizeof(v->logFile);
    if (CfgGetString(s, kSection, "LOGFILE", nullptr, v->logFile, &length) != kCfgOk) {
        return kXcSettingsUnreadable;
    }
    // LOGLEVEL must be present; an empty value is 0. A value longer than
    // the probe buffer is left to the integer reader to judge.
    char probe[32];
    length = sizeof(probe);
    uint32_t rv = CfgGetString(s, kSection, "LOGLEVEL", nullptr, probe, &length);
    if ((rv != kCfgOk && rv != kCfgTooSmall) || CfgGetInt(s, kSection, "LOGLEVEL", 0, &v->logLevel) != kCfgOk) {
        return kXcSettingsUnreadable;
    }
    struct {
        const char* name;
        int32_t* field;
    } const keys[] = {
        {"VERIFY_WHEN_CREATE_CONTAINER", &v->verifyWhenCreateContainer},
        {"VERIFY_WHEN_RSASIGN", &v->verifyWhenRsaSign},
        {"DONT_NEED_PIN", &v->dontNeedPin},
        {"MAX_PIN_LEN", &v->maxPinLen},
        {"FINDRSAKEYBYMODULUS", &v->findRsaKeyByModulus},
        {"MIN_PIN_LEN", &v->minPinLen},
        {"OVERWRITE_KEYPAIR", &v->overwriteKeypair},
        {"SHARE_PIN_ACROSS_PROCESS", &v->sharePinAcrossProcess},
    };
    for (const auto& k : keys) {
        // Each field's current value, the default set by XcDefaultSettings, is passed as the
        // fallback for a missing key.
        if (CfgGetInt(s, kSection, k.name, *k.field, k.field) != kCfgOk) {
            return kXcSettingsUnreadable;
        }
    }
    if (v->dontNeedPin != 0) {
        v->verifyWhenCreateContainer = 0;
        v->verifyWhenRsaSign = 0;
    }
    Clamp("MAX_PIN_LEN", 1, static_cast<int32_t>(kXcPinLenCeiling), &v->maxPinLen);
    // MIN_PIN_LEN is clamped against the already clamped MAX_PIN_LEN. For example, MAX 30 and MIN
    // 25 become MAX 20 and then MIN 20.
    Clamp("MIN_PIN_LEN", 1, v->maxPinLen, &v->minPinLen);
    return 0;
}

}  // namespace

void XcDefaultSettings(XcSettings* out) {
    if (out == nullptr) {
        return;
    }
    // Zeroing gives an empty LOGFILE and 0 for every key before the three non-zero defaults are
    // set.
    memset(out, 0, sizeof(*out));
    out->maxPinLen = kXcDefaultMaxPinLen;
    out->minPinLen = kXcDefaultMinPinLen;
    out->sharePinAcrossProcess = 1;
}

uint32_t ReadXcSettings(const char* configPath, XcSettings* out) {
    if (configPath == nullptr || out == nullptr) {
        return kXcSettingsUnreadable;
    }
    CfgStream* stream = nullptr;
    if (CfgOpen(configPath, &stream) != kCfgOk) {
        return kXcSettingsUnreadable;
    }
    XcSettings read;
    XcDefaultSettings(&read);
    uint32_t rv = ReadSection(stream, &read);
    // The stream is closed on both success and failure, before the result decides whether the
    // scratch copy is kept.
    CfgClose(stream);
    if (rv == 0) {
        *out = read;
    }
    return rv;
}
