// The container string a caller gives the provider's acquire, and the
// checks of the acquire that need no token: the allowed flags, the kind of
// acquire they ask for, the reader part that names a reader (never
// supported) and the container name a new or deleted key set takes.
// Pure code: it builds natively and for both Windows targets.
#pragma once

#include <stdint.h>

enum : uint32_t {
    kProvContainerTextMax = 259,  // characters of a container string, without its NUL
    // Flag bits an acquire refuses: everything but CRYPT_NEWKEYSET,
    // CRYPT_DELETEKEYSET, CRYPT_MACHINE_KEYSET, CRYPT_SILENT and the four
    // bits of CRYPT_VERIFYCONTEXT.
    kProvAcquireBadFlags = 0x0FFFFF87u,
};

// A container string cut in two: the reader part and the container part,
// each NUL-terminated.
struct ProvContainerName {
    char reader[kProvContainerTextMax + 1];
    char container[kProvContainerTextMax + 1];
};

// Cuts text (null or empty: both parts empty):
// - when the text contains "\\.\" its first four characters are skipped;
//   the reader part runs to the next backslash and the container part
//   follows it (no further backslash: the container part is empty, and a
//   backslash at the end belongs to neither);
// - otherwise the whole text is the container part;
// - the container part is then cut at its first "-EXC" and after that at
//   its first "-SIG" (case-sensitive), so "name-EXC" and "name-SIG" name
//   the container "name".
// kProvOk; kProvErrorInvalidParameter for a null out or a text of more
// than kProvContainerTextMax characters (at most one character past the
// limit is read; out is then two empty parts).
uint32_t ParseContainerKeyName(const char* text, ProvContainerName* out);

// What an acquire does.
enum ProvAcquireKind : uint32_t {
    kProvAcquireOpen = 0,
    kProvAcquireNewKeyset = 1,
    kProvAcquireDeleteKeyset = 2,
    kProvAcquireVerifyContext = 3,
};

struct ProvAcquireRequest {
    ProvAcquireKind kind;
    bool silent;  // CRYPT_SILENT: no dialog for this context
    // The reader part, and the container the call names: the container
    // part, or "DefaultKeys" for a new or a deleted key set when that part
    // is empty (an open without a name takes the token's default).
    ProvContainerName name;
};

// The token-free steps of an acquire, in the order the acquire takes them:
// 1. a flag in kProvAcquireBadFlags: kProvNteBadFlags;
// 2. CRYPT_SILENT is noted, then it and CRYPT_MACHINE_KEYSET are dropped;
// 3. the container string is cut (ParseContainerKeyName; over-long:
//    kProvErrorInvalidParameter);
// 4. the remaining flags: 0 open, CRYPT_NEWKEYSET, CRYPT_DELETEKEYSET, or
//    exactly CRYPT_VERIFYCONTEXT with an empty container part (a reader
//    part is then ignored); any other combination kProvNteBadFlags;
// 5. open, new and delete with a reader part: kProvScardNoSmartcard
//    (readers are not chosen by name);
// 6. new and delete without a container name take "DefaultKeys".
// kProvOk with *out filled; kProvErrorInvalidParameter for a null out.
uint32_t ProvPrepareAcquire(const char* container, uint32_t flags, ProvAcquireRequest* out);
