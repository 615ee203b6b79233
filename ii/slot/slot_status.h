// Result codes of the II token access library (CardStatusCode): 0 success,
// a card status word other than 9000 as 0x80610000 | SW, the local codes
// below, or a Windows error of the transport or the device lock passed up
// unchanged.
#ifndef II_SLOT_SLOT_STATUS_H
#define II_SLOT_SLOT_STATUS_H

#include <stdint.h>

enum : uint32_t {
    SLOT_OK = 0,
    SLOT_E_NO_TRANSPORT = 2,
    SLOT_E_BAD_ARGUMENT = 4,
    SLOT_E_OPEN_FAILED = 5,
    SLOT_E_SHARING = 6,
    SLOT_E_NOT_PRESENT = 7,  // also: the secure-channel functions are missing
    SLOT_E_SHORT_VERSION = 9,
    SLOT_E_LIMIT = 10,
    SLOT_E_NOT_SUPPORTED = 11,
    SLOT_E_NO_TRANSPORT_OPS = 12,
    SLOT_E_KEY_LENGTH = 13,
    SLOT_E_CLOSE_FAILED = 15,
    SLOT_E_CARD_TIMEOUT = 269,  // card status 6FF2
    SLOT_E_MALFORMED = 0x80619FFBu,     // malformed reply or failed channel check
    SLOT_E_BAD_SM4_REPLY = 0x8061FFFEu, // enciphered reply not a multiple of 16
    SLOT_E_DEVICE_GONE = 0x8010006Eu,   // general failure, unplug, or no answer in time
    SLOT_E_BUFFER_TOO_SMALL = 0xE0600005u,
    SLOT_E_NOT_SUPPORTED_ENTRY = 0xFFFFFFFFu,
};

enum : uint32_t { SLOT_CARD_STATUS_BASE = 0x80610000u };

// 1 when rc carries a status word of the card. The two codes of malformed
// replies share the range but are the host's verdict, not the card's.
static inline int IsCardStatus(uint32_t rc) {
    return (rc & 0xFFFF0000u) == SLOT_CARD_STATUS_BASE && rc != SLOT_E_MALFORMED && rc != SLOT_E_BAD_SM4_REPLY;
}

// The CardStatusCode of a card status word: 9000 -> 0, else 0x80610000 | sw.
static inline uint32_t CardStatusFromSw(uint16_t sw) {
    return sw == 0x9000u ? SLOT_OK : (SLOT_CARD_STATUS_BASE | sw);
}

#endif
