// CryptoAPI's result codes by value: the one table both providers name
// their answers from, so that their pure modules need no wincrypt.h and
// build natively too. The Windows builds and tests check the values
// against the platform's header. Plain constants, not an enum, so that a
// provider's own names for them mix with them in one expression.
#pragma once

#include <stdint.h>

constexpr uint32_t kWinErrorNotEnoughMemory = 8;    // ERROR_NOT_ENOUGH_MEMORY
constexpr uint32_t kWinErrorInvalidParameter = 87;  // ERROR_INVALID_PARAMETER
constexpr uint32_t kWinErrorMoreData = 234;         // ERROR_MORE_DATA
constexpr uint32_t kNteBadUid = 0x80090001u;
constexpr uint32_t kNteBadHash = 0x80090002u;
constexpr uint32_t kNteBadKey = 0x80090003u;
constexpr uint32_t kNteBadLen = 0x80090004u;
constexpr uint32_t kNteBadData = 0x80090005u;
constexpr uint32_t kNteBadSignature = 0x80090006u;
constexpr uint32_t kNteBadVer = 0x80090007u;
constexpr uint32_t kNteBadAlgid = 0x80090008u;
constexpr uint32_t kNteBadFlags = 0x80090009u;
constexpr uint32_t kNteBadType = 0x8009000Au;
constexpr uint32_t kNteBadKeyState = 0x8009000Bu;
constexpr uint32_t kNteBadHashState = 0x8009000Cu;
constexpr uint32_t kNteNoKey = 0x8009000Du;
constexpr uint32_t kNteNoMemory = 0x8009000Eu;
constexpr uint32_t kNteExists = 0x8009000Fu;
constexpr uint32_t kNteBadKeyset = 0x80090016u;
constexpr uint32_t kNteKeysetNotDef = 0x80090019u;
constexpr uint32_t kNteFail = 0x80090020u;
constexpr uint32_t kNteTokenKeysetStorageFull = 0x80090023u;
constexpr uint32_t kScardNoSmartcard = 0x8010000Cu;
constexpr uint32_t kScardCardUnsupported = 0x8010001Cu;
constexpr uint32_t kScardWrongChv = 0x8010006Bu;
