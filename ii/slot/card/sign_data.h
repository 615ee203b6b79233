// Transaction data for signing with confirmation on the key: the checks made
// on its text before any parser sees it, the sign-data types, the host-side
// hash of the part the older cards do not show, the chunk plan and the card
// commands that carry the data, and the mapping of the card's answers.
// Pure code (no OS calls), shared by the Windows signing path and the
// native tests.
//
// Transaction data (an XML document in the token's character set): root
// "R" with exactly two child nodes, "H" then "D"; "H" holds items "M";
// "D" holds items "M" and at most one "TradeType" before the first "M";
// each "M" holds "c" (caption) then "v" (value).
#ifndef II_SLOT_SIGN_DATA_H
#define II_SLOT_SIGN_DATA_H

#include <stdint.h>

namespace ii_slot {

enum : uint32_t {
    kSignDataPlain = 1,   // not confirmable transaction data (not XML, wrong root or header)
    kSignDataValid = 2,   // valid, with at least one "M" in "D"
    kSignDataFaulty = 3,  // root and "H" valid, "D" faulty or without any "M"

    kSignDataMaxLen = 65536,     // larger data is refused before parsing
    kSignOldMaxSent = 2048,      // bytes sent to a card below version 0x0200
    kSignChunk = 1792,           // phase-5/6 chunk, and the phase-1 limit
    kSignFirstChunkSm2 = 1760,   // first chunk of an SM2 pair
    kSignWholeData = 0xFFFFFFFFu,  // prefix count when the data is sent whole

    kSignBadData = 0x80090005u,   // NTE_BAD_DATA
    kSignNoXmlDom = 0x80090007u,  // no XML DOM on the system
    kSignCancelled = 0x8010006Eu, // SCARD_W_CANCELLED_BY_USER
    kSignTimedOut = 0x80100007u,  // SCARD_F_WAITED_TOO_LONG

    kCalgSignSha256 = 0x800C,
    kCalgSignSm3 = 0x800F,
};

// The quick test of a text for transaction data: it begins with "<?xml"
// and holds, in this order, "R", "H", "/H", "D", "/D" and "/R" (each
// looked for after the end of the one before). False for null data.
bool IsSignXmlLike(const uint8_t* data, uint32_t length);

// True when the text declares a document type or an entity ("<!DOCTYPE",
// "<!ENTITY", in any letter case, also with zero bytes between the
// characters as in 16-bit text): such data is refused before any parser
// sees it and is not sent as plain data either.
bool SignDataHasDeclarations(const uint8_t* data, uint32_t length);

// The type after the XML classification, by hash: SHA-256 turns 1 into 3;
// SM3 on a card of version 0x0200 or later keeps it; anything else gives 1.
uint32_t AdjustSignDataType(uint32_t type, uint32_t alg_id, bool old_card);

// What the card gets for confirmation.
struct SignConfirmData {
    uint8_t state[64];     // intermediate hash state (C1), none for newer cards
    uint32_t state_len;
    uint8_t offset;        // where "<D>" starts in the sent data (older cards)
    uint32_t prefix;       // bytes hashed on the host; kSignWholeData when sent whole
    const uint8_t* sent;   // the data sent (inside the caller's data)
    uint32_t sent_len;
};

// The whole data, no state, for cards of version 0x0200 and later.
void SignConfirmWhole(SignConfirmData* out, const uint8_t* data, uint32_t length);

// The older cards' preparation (SHA-256 only): the data must hold "<D>"
// exactly once, with no comment or CDATA section before it (what the key
// shows must be what is signed); the whole 64-byte blocks before it are
// hashed here and their chaining value (H0..H7 big-endian) handed to the
// card with the count and the offset of "<D>" in the rest. 0; 4 for null
// arguments or another hash; 0x80090005 when "<D>" breaks the rule or more
// than 2048 bytes would be sent.
uint32_t SignConfirmPrepare(SignConfirmData* out, const uint8_t* data, uint32_t length, uint32_t alg_id);

// The chunk plan: phase 1 for data shorter than 1792 bytes; else phase 4
// with the first chunk (1760 bytes for an SM2 pair, 1792 otherwise), phase
// 5 with 1792-byte chunks while more than 1792 remain, and phase 6 with the
// rest (possibly nothing). Fills up to max entries; returns the number of
// commands (0 when max is too small).
struct SignConfirmStep {
    uint8_t phase;
    uint32_t start;
    uint32_t length;
};
uint32_t SignConfirmPlan(uint32_t sent_len, bool sm2, SignConfirmStep* steps, uint32_t max);

// The card command of one step (secure, extended length): 80 38 p P2;
// phases 1 and 4 carry P2 = card hash id and C0 02 fid, C1 state, C2 value
// (the prefix count and offset before the data unless sent whole); phases 5
// and 6 carry the raw chunk (an empty phase 6 is 80 38 06 00 00 00 00: the
// extended length of no data, never the bare header). Returns the
// command length, 0 when cap is too small. cap of kSignCommandMax is enough.
enum : uint32_t { kSignCommandMax = 4 + 3 + 4 + 2 + 64 + 3 + 5 + kSignChunk };
uint32_t BuildSignConfirmCommand(const SignConfirmStep& step, uint8_t hid, uint16_t fid, const SignConfirmData& d,
                                 uint8_t* out, uint32_t cap);

// The card's answer mapped for the caller: 6FF8 and 0x8010006E to
// 0x8010006E; 6FF9 to 0x80100007; 6985 and 6FEB to 0x80090005; any other
// unchanged.
uint32_t MapSignConfirmResult(uint32_t rc);

// Signature length of a pair: 64 for SM2 (size 0), size x 128 for RSA.
uint32_t SignConfirmSignatureLength(uint8_t size);

}  // namespace ii_slot

#endif
