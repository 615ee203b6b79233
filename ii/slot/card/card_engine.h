// The card's public-key and private-key engines (80 32 and 80 34): SM2
// encryption and decryption of data of any length in phases, and the
// streaming drivers that feed them from update and final calls with a
// caller-held state block. Output order of the engines: C1 || C2 || C3.
// Card status words other than 9000 come back as 0x80610000 | SW.
#ifndef II_SLOT_CARD_ENGINE_H
#define II_SLOT_CARD_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum : uint32_t {
    COS_ENGINE_MIDDLE = 0,
    COS_ENGINE_FIRST = 1,
    COS_ENGINE_LAST = 2,
    COS_ENGINE_SINGLE = 3,
    COS_ENGINE_PUBLIC = 0x32,   // instruction of the public-key engine (plain)
    COS_ENGINE_PRIVATE = 0x34,  // instruction of the private-key engine (secure)
    COS_ENGINE_CHUNK = 1024,    // data bytes per command
    COS_ENGINE_STREAM_CHUNK = 832,
    COS_ENGINE_HALF = 32,       // carry and first-phase size of the drivers
    COS_ENGINE_BLOCK = 64,      // middle phases take multiples of this
    COS_ENGINE_PUBLIC_MAX = 928,
    COS_ENGINE_PRIVATE_SINGLE_MAX = 3072,
    COS_ENGINE_COMMAND_MAX = 4 + 3 + COS_ENGINE_CHUNK + 2,
    COS_ENGINE_TOO_SMALL = 3,   // stream output below the needed size
};

// Limits of one engine call of len data bytes (ins COS_ENGINE_PUBLIC or
// COS_ENGINE_PRIVATE). Public: len below 929; phase 0 a non-zero multiple
// of 64; phase 1 32 + a multiple of 64. Private: phase 0 a non-zero
// multiple of 64; phase 1 32 + a multiple of 64; phase 2 at least 32;
// phase 3 at most 3072. Returns 0, 10 for a length the engine does not
// take, 4 for another ins or a phase above 3.
uint32_t CosEngineCheck(uint8_t ins, uint8_t phase, uint32_t len);

// Number of commands an engine call of len bytes takes: the data in
// chunks of COS_ENGINE_CHUNK (at least one command).
uint32_t CosEngineCommandCount(uint32_t len);

// Command index (0-based) of an engine call: 80 ins P1 00 Lc chunk [fid].
// P1 is the phase, except that the chunks before the last one of a phase 2
// call go as phase 0 (a last phase ends the card's operation) and those of
// a phase 3 call as phase 1 (a single phase is run when it comes). With phases
// 1 and 3 the last command carries fid as two more data bytes. Lc one byte
// up to 255, else extended. Returns the command length; 0 for bad
// arguments, an index past the last command, or cap too small.
uint32_t CosBuildEngineCommand(uint8_t ins, uint8_t phase, uint16_t fid, const uint8_t* data, uint32_t len,
                               uint32_t index, uint8_t* out, uint32_t cap);

// One engine call: checks the limits (10), sends the commands and appends
// each reply to out. *out_len is out's remaining size on entry and the
// number of bytes appended on return; a reply that does not fit ends the
// call with 0xE0600005 and *out_len = the bytes appended so far plus that
// reply's length. fid is used by phases 1 and 3. out may be null only with
// *out_len 0. Returns 0, 4, 10, 0xE0600005 or the card's code.
uint32_t CosPubKeyEngine(uint32_t slot, uint8_t phase, uint16_t fid, const uint8_t* data, uint32_t len, uint8_t* out,
                         uint32_t* out_len);
uint32_t CosPriKeyEngine(uint32_t slot, uint8_t phase, uint16_t fid, const uint8_t* data, uint32_t len, uint8_t* out,
                         uint32_t* out_len);

// Caller-held state of a streamed engine run; zeroed to start. started is
// set by the first call and cleared by the final call (and by any failure,
// after which the run must start again); carry holds the last 32 bytes of
// the previous update; staging keeps the next carry while a call runs.
typedef struct CosEngineState {
    uint32_t started;
    uint8_t carry[32];
    uint8_t staging[32];
} CosEngineState;
static_assert(sizeof(CosEngineState) == 68, "CosEngineState layout");
static_assert(offsetof(CosEngineState, carry) == 4, "CosEngineState layout");
static_assert(offsetof(CosEngineState, staging) == 36, "CosEngineState layout");

// Output size a stream call must be given: an update len + 32 on the first
// call, len on later ones; a final call len + 64 after updates, len + 96
// when it is the only call. 0xFFFFFFFF for len above 0x7FFFFFFF.
uint32_t CosEngineStreamNeed(uint32_t started, uint32_t len, uint32_t final_call);

// One command of a stream call: its phase and its bytes, offset and length
// into carry || input (the carry only when the run has started).
typedef struct CosEngineStep {
    uint8_t phase;
    uint32_t offset;
    uint32_t len;
} CosEngineStep;

// The commands of a stream call. A first call sends 32 bytes with phase 1;
// a started call sends the carry with the first 32 new bytes as one 64-byte
// phase 0 command; the rest goes in phase 0 commands of at most 832 bytes.
// An update keeps its last 32 bytes back as the next carry; a final call
// sends its last 32 to 95 bytes with phase 2 (or, when it is the only call
// and has at most 32 bytes, everything with phase 3). Updates therefore
// take multiples of 64 bytes (an empty update does nothing). *count gets
// the number of commands. Returns 0, 10 when a command would break the
// engine's limits (CosEngineCheck), 4 for bad arguments.
uint32_t CosEngineStreamPlan(uint8_t ins, uint32_t started, uint32_t len, uint32_t final_call, uint32_t* count);
// Command index of that plan into *step. Returns 0, or 4 past the last one.
uint32_t CosEngineStreamStep(uint32_t started, uint32_t len, uint32_t final_call, uint32_t index,
                             CosEngineStep* step);

// Streams in[0..len) through the public (encryption with the public key
// file fid) or private (decryption with the private key file fid) engine.
// Output rule with need = CosEngineStreamNeed: a null out gives *out_len =
// need and 0; *out_len below need gives need and 3 (COS_ENGINE_TOO_SMALL);
// nothing is sent then. Otherwise *out_len gets the bytes written (the
// cipher text grows by exactly need; plain text is shorter). in and out
// must not overlap. Returns 0, 3, 4 (bad arguments), 10 (limits), or an
// engine call's code (the state is then cleared).
uint32_t CosPubKeyStream(uint32_t slot, uint16_t fid, CosEngineState* state, const uint8_t* in, uint32_t len,
                         uint32_t final_call, uint8_t* out, uint32_t* out_len);
uint32_t CosPriKeyStream(uint32_t slot, uint16_t fid, CosEngineState* state, const uint8_t* in, uint32_t len,
                         uint32_t final_call, uint8_t* out, uint32_t* out_len);

#ifdef __cplusplus
}
#endif

#endif
