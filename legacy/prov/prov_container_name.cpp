/*
 * Splits a caller's container string into a reader part and a container part, and turns acquire
 * flags into one acquire kind, without touching a token. ProvPrepareAcquire clears its output,
 * checks the flags, notes silence, then calls ParseContainerKeyName, so a parse failure leaves a
 * cleared request. The kind is chosen from the flags after CRYPT_SILENT and CRYPT_MACHINE_KEYSET
 * are removed. Only a verify-context request returns before the reader check and the default-name
 * fill.
 */
#include "legacy/prov/prov_container_name.h"

#include <string.h>

#include "legacy/prov/prov_codes.h"

namespace {

// sizeof minus one is the four characters skipped once strstr finds this prefix.
const char kReaderPrefix[] = "\\\\.\\";
const char kDefaultContainer[] = "DefaultKeys";

// Copies src[0..length) with a NUL; length is at most kProvContainerTextMax.
void CopyPart(char* dst, const char* src, size_t length) {
    memcpy(dst, src, length);
    dst[length] = '\0';
}

void CutAt(char* text, const char* suffix) {
    char* hit = strstr(text, suffix);
    if (hit != nullptr) {
        *hit = '\0';
    }
}

}  // namespace

uint32_t ParseContainerKeyName(const char* text, ProvContainerName* out) {
    if (out == nullptr) {
        return kProvErrorInvalidParameter;
    }
    out->reader[0] = '\0';
    out->container[0] = '\0';
    if (text == nullptr) {
        return kProvOk;
    }
    const size_t length = strnlen(text, kProvContainerTextMax + 1);
    if (length > kProvContainerTextMax) {
        return kProvErrorInvalidParameter;
    }
    if (strstr(text, kReaderPrefix) != nullptr) {
        const char* rest = text + (sizeof(kReaderPrefix) - 1);
        // Example: "\\.\R1\keys" gives the reader "R1" and the container "keys"; "\\.\R1" gives
        // the reader "R1" and an empty container.
        const char* slash = strchr(rest, '\\');
        if (slash == nullptr) {
            CopyPart(out->reader, rest, strlen(rest));
        } else {
            CopyPart(out->reader, rest, static_cast<size_t>(slash - rest));
            CopyPart(out->container, slash + 1, strlen(slash + 1));
        }
    } else {
        CopyPart(out->container, text, length);
    }
    // Both cuts act on the container part only, in this order: "a-EXC-SIG" and "a-SIG-EXC" both
    // end as "a".
    CutAt(out->container, "-EXC");
    CutAt(out->container, "-SIG");
    return kProvOk;
}

uint32_t ProvPrepareAcquire(const char* container, uint32_t flags, ProvAcquireRequest* out) {
    if (out == nullptr) {
        return kProvErrorInvalidParameter;
    }
    // Zeroing first means every early return leaves kind open, silent false and both name parts
    // empty.
    memset(out, 0, sizeof(*out));
    if ((flags & kProvAcquireBadFlags) != 0) {
        return kProvNteBadFlags;
    }
    out->silent = (flags & kProvCryptSilent) != 0;
    // Dropping these bits before the kind choice lets CRYPT_NEWKEYSET with CRYPT_SILENT still
    // count as a new key set.
    flags &= ~(kProvCryptSilent | kProvCryptMachineKeyset);
    const uint32_t rc = ParseContainerKeyName(container, &out->name);
    if (rc != kProvOk) {
        return rc;
    }
    const bool noContainer = out->name.container[0] == '\0';
    if (flags == 0) {
        out->kind = kProvAcquireOpen;
    } else if (flags == kProvCryptNewKeyset) {
        out->kind = kProvAcquireNewKeyset;
    } else if (flags == kProvCryptDeleteKeyset) {
        out->kind = kProvAcquireDeleteKeyset;
    } else if (flags == kProvCryptVerifyContext && noContainer) {
        out->kind = kProvAcquireVerifyContext;
        return kProvOk;
    } else {
        return kProvNteBadFlags;
    }
    if (out->name.reader[0] != '\0') {
        return kProvScardNoSmartcard;
    }
    if (noContainer && out->kind != kProvAcquireOpen) {
        memcpy(out->name.container, kDefaultContainer, sizeof(kDefaultContainer));
    }
    return kProvOk;
}
