/*
 * Drives the card's public-key engine (plain) and private-key engine (secure). One engine call of
 * a single phase is split into commands of up to 1024 data bytes, and each reply is appended to
 * the caller's buffer. On top of that, the stream layer turns update and final calls into a plan
 * of engine calls over carry || input. It checks every planned call against the engine limits
 * before anything is sent, and keeps the last 32 bytes of each update in the caller's state for
 * the next call. CosEngineStreamPlan and CosEngineStreamStep expose the same plan that Stream
 * runs, so a caller can inspect its commands in advance.
 */
#include "ii/slot/card/card_engine.h"

#include <string.h>

#include "ii/slot/card/card_build.h"

using namespace ii_slot;

namespace {

bool Multiple(uint32_t len, uint32_t of) { return len % of == 0; }

// A first phase takes 32 bytes plus whole 64-byte blocks: 32, 96 and 160 pass, while 64 does not.
bool FirstPhaseLength(uint32_t len) {
    return len >= COS_ENGINE_HALF && Multiple(len - COS_ENGINE_HALF, COS_ENGINE_BLOCK);
}

// Where the commands of one stream call take their bytes from, in terms of
// carry || input.
struct Plan {
    uint32_t carry = 0;  // bytes of carry in front of the input
    // Set only for a final call that is also the first one and has at most 32 bytes: one phase-3
    // command over all of it.
    bool single = false;
    bool head = false;     // phase 1, bytes [0, 32)
    bool joined = false;   // phase 0, bytes [0, 64): carry and 32 new bytes
    uint32_t mid_from = 0, mid_to = 0;  // phase 0 commands of at most 832
    bool tail = false;     // phase 2, bytes [tail_from, end)
    uint32_t tail_from = 0, tail_len = 0;
    uint32_t total = 0;    // carry + input
};

// Lays out a stream call; false when no layout can keep a carry.
bool MakePlan(uint32_t started, uint32_t len, uint32_t final_call, Plan* p) {
    *p = Plan();
    // A started run always has a full 32-byte carry in front, so every step offset below counts
    // from the carry's first byte, not the input's.
    p->carry = started != 0 ? COS_ENGINE_HALF : 0u;
    p->total = p->carry + len;
    // An empty update gives a plan with no steps: StepCount returns 0, so nothing is sent and no
    // carry is kept.
    if (final_call == 0 && len == 0) {
        return true;
    }
    if (started == 0 && final_call != 0 && len <= COS_ENGINE_HALF) {
        p->single = true;
        return true;
    }
    uint32_t pos = 0;
    if (started == 0) {
        // A first update shorter than 32 bytes cannot fill the phase-1 command.
        if (len < COS_ENGINE_HALF) {
            return false;
        }
        p->head = true;
        pos = COS_ENGINE_HALF;
    }
    uint32_t rest = p->total - pos;
    uint32_t middle;
    if (final_call != 0) {
        // The last command keeps 32 bytes or more for the card's check
        // value, and leaves the middle whole blocks.
        p->tail_len = rest < COS_ENGINE_HALF ? rest : COS_ENGINE_HALF + (rest - COS_ENGINE_HALF) % COS_ENGINE_BLOCK;
        // Example: a started final call of 100 bytes has rest 132 and tail 32 + 100 % 64 = 68,
        // which leaves a 64-byte middle.
        middle = rest - p->tail_len;
        p->tail = true;
    } else {
        if (rest < COS_ENGINE_HALF) {
            return false;
        }
        // An update holds back its last 32 bytes. Whether the middle is made of whole blocks is
        // left to CosEngineCheck. Example: a first update of 128 sends [0,32) as phase 1 and
        // [32,96) as phase 0, and keeps [96,128).
        middle = rest - COS_ENGINE_HALF;
    }
    p->mid_from = pos;
    p->mid_to = pos + middle;
    // In a started run, the carry plus the first 32 new bytes become one 64-byte command. The
    // 832-byte middle commands then start at 64 and lie wholly within the input.
    if (started != 0 && middle >= COS_ENGINE_BLOCK) {
        p->joined = true;
        p->mid_from = COS_ENGINE_BLOCK;
    }
    // The tail begins where the middle ends; an update never sends it.
    p->tail_from = p->mid_to;
    return true;
}

uint32_t MidCount(const Plan& p) {
    uint32_t n = p.mid_to - p.mid_from;
    // Rounds up: 900 middle bytes make two commands, of 832 and 68 bytes.
    return (n + COS_ENGINE_STREAM_CHUNK - 1) / COS_ENGINE_STREAM_CHUNK;
}

uint32_t StepCount(const Plan& p) {
    if (p.single) {
        return 1;
    }
    return (p.head ? 1 : 0) + (p.joined ? 1 : 0) + MidCount(p) + (p.tail ? 1 : 0);
}

// Step index of the plan into *s; false (and *s zeroed) past its last.
bool StepAt(const Plan& p, uint32_t index, CosEngineStep* s) {
    *s = {};
    if (p.single) {
        if (index != 0) {
            return false;
        }
        *s = {COS_ENGINE_SINGLE, 0, p.total};
        return true;
    }
    if (p.head) {
        if (index == 0) {
            *s = {COS_ENGINE_FIRST, 0, COS_ENGINE_HALF};
            return true;
        }
        --index;
    }
    if (p.joined) {
        if (index == 0) {
            *s = {COS_ENGINE_MIDDLE, 0, COS_ENGINE_BLOCK};
            return true;
        }
        --index;
    }
    uint32_t mids = MidCount(p);
    if (index < mids) {
        uint32_t from = p.mid_from + index * COS_ENGINE_STREAM_CHUNK;
        uint32_t left = p.mid_to - from;
        *s = {COS_ENGINE_MIDDLE, from, left < COS_ENGINE_STREAM_CHUNK ? left : COS_ENGINE_STREAM_CHUNK};
        return true;
    }
    if (p.tail && index == mids) {
        *s = {COS_ENGINE_LAST, p.tail_from, p.tail_len};
        return true;
    }
    return false;
}

uint32_t Engine(uint8_t ins, uint32_t slot, uint8_t phase, uint16_t fid, const uint8_t* data, uint32_t len,
                uint8_t* out, uint32_t* out_len) {
    // out may be null only with zero capacity.
    if (out_len == nullptr || (data == nullptr && len > 0) || (out == nullptr && *out_len > 0)) {
        return SLOT_E_BAD_ARGUMENT;
    }
    // Limits are checked once for the whole call, before any command goes out.
    uint32_t rc = CosEngineCheck(ins, phase, len);
    if (rc != SLOT_OK) {
        return rc;
    }
    uint32_t secure = ins == COS_ENGINE_PRIVATE ? 1 : 0;
    uint32_t room = *out_len;
    uint32_t written = 0;
    // Sized for the largest engine command: header, extended Lc, a 1024-byte chunk and the fid.
    WipedBytes cmd(COS_ENGINE_COMMAND_MAX);
    uint32_t count = CosEngineCommandCount(len);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t clen = CosBuildEngineCommand(ins, phase, fid, data, len, i, cmd.data(), COS_ENGINE_COMMAND_MAX);
        // Each command gets only the room left after the earlier replies.
        uint32_t n = room - written;
        rc = SendCommand(slot, cmd.data(), clen, secure, out != nullptr ? out + written : nullptr, &n);
        if (rc == SLOT_E_BUFFER_TOO_SMALL) {
            *out_len = written + n;
            return rc;
        }
        if (rc != SLOT_OK) {
            *out_len = written;
            return rc;
        }
        written += n;
    }
    *out_len = written;
    return SLOT_OK;
}

void ClearState(CosEngineState* st) { Wipe(st, sizeof *st); }

uint32_t Stream(uint8_t ins, uint32_t slot, uint16_t fid, CosEngineState* st, const uint8_t* in, uint32_t len,
                uint32_t final_call, uint8_t* out, uint32_t* out_len) {
    // Capping len at 0x7FFFFFFF keeps len + 96 in CosEngineStreamNeed from overflowing.
    if (st == nullptr || out_len == nullptr || (in == nullptr && len > 0) || len > 0x7FFFFFFFu) {
        return SLOT_E_BAD_ARGUMENT;
    }
    uint32_t count = 0;
    // The whole plan is validated first, so a bad length sends nothing and leaves the state as it
    // was.
    uint32_t rc = CosEngineStreamPlan(ins, st->started, len, final_call, &count);
    if (rc != SLOT_OK) {
        return rc;
    }
    bool go = false;
    // A null or short out returns here, with the state untouched.
    rc = CheckOutput(out, out_len, CosEngineStreamNeed(st->started, len, final_call), COS_ENGINE_TOO_SMALL, &go);
    if (!go) {
        return rc;
    }
    Plan p;
    // Cannot fail here: CosEngineStreamPlan has just built the same plan.
    MakePlan(st->started, len, final_call, &p);
    if (final_call == 0 && count > 0) {
        // The next carry goes to staging, not to carry, because the joined step below still reads
        // the old carry.
        memcpy(st->staging, in + len - COS_ENGINE_HALF, COS_ENGINE_HALF);
    }
    uint32_t room = *out_len;
    uint32_t written = 0;
    // A command that joins carry and new bytes: at most 32 + 63.
    uint8_t joined[COS_ENGINE_HALF + COS_ENGINE_BLOCK];
    for (uint32_t i = 0; i < count; ++i) {
        CosEngineStep s;
        StepAt(p, i, &s);
        const uint8_t* data;
        // A step that starts inside the carry is assembled from the carry's remainder and the new
        // bytes after it. This covers the joined step, and a final tail at offset 0 of up to 95
        // bytes.
        if (s.offset < p.carry) {
            uint32_t from_carry = p.carry - s.offset;
            memcpy(joined, st->carry + s.offset, from_carry);
            if (s.len > from_carry) {
                memcpy(joined + from_carry, in, s.len - from_carry);
            }
            data = joined;
        } else {
            data = in + (s.offset - p.carry);
        }
        uint32_t n = room - written;
        rc = Engine(ins, slot, s.phase, fid, data, s.len, out + written, &n);
        // Any failure ends the run. Clearing the state zeroes started, so the next call begins a
        // new run. *out_len counts only the engine calls that finished.
        if (rc != SLOT_OK) {
            Wipe(joined, sizeof joined);
            ClearState(st);
            *out_len = written;
            return rc;
        }
        written += n;
    }
    Wipe(joined, sizeof joined);
    // A final call wipes the state for a new run; an update that sent commands adopts the staged
    // carry and marks the run started.
    if (final_call != 0) {
        ClearState(st);
    } else if (count > 0) {
        st->started = 1;
        memcpy(st->carry, st->staging, COS_ENGINE_HALF);
        Wipe(st->staging, COS_ENGINE_HALF);
    }
    *out_len = written;
    return SLOT_OK;
}

}  // namespace

extern "C" uint32_t CosEngineCheck(uint8_t ins, uint8_t phase, uint32_t len) {
    if ((ins != COS_ENGINE_PUBLIC && ins != COS_ENGINE_PRIVATE) || phase > COS_ENGINE_SINGLE) {
        return SLOT_E_BAD_ARGUMENT;
    }
    bool ok = true;
    switch (phase) {
        case COS_ENGINE_MIDDLE:
            ok = len > 0 && Multiple(len, COS_ENGINE_BLOCK);
            break;
        case COS_ENGINE_FIRST:
            ok = FirstPhaseLength(len);
            break;
        case COS_ENGINE_LAST:
            // A public last phase takes any length, even 0, up to the 928 cap below.
            ok = ins == COS_ENGINE_PUBLIC || len >= COS_ENGINE_HALF;
            break;
        default:
            // Phase 3 falls here: the private engine takes at most 3072 bytes in a single call.
            ok = ins == COS_ENGINE_PUBLIC || len <= COS_ENGINE_PRIVATE_SINGLE_MAX;
            break;
    }
    if (ins == COS_ENGINE_PUBLIC && len > COS_ENGINE_PUBLIC_MAX) {
        ok = false;
    }
    return ok ? SLOT_OK : SLOT_E_LIMIT;
}

extern "C" uint32_t CosEngineCommandCount(uint32_t len) {
    // Example: 2500 bytes take three commands (1024, 1024 and 452); 0 bytes still take one, which
    // may carry only the fid.
    return len == 0 ? 1 : (len + COS_ENGINE_CHUNK - 1) / COS_ENGINE_CHUNK;
}

extern "C" uint32_t CosBuildEngineCommand(uint8_t ins, uint8_t phase, uint16_t fid, const uint8_t* data,
                                          uint32_t len, uint32_t index, uint8_t* out, uint32_t cap) {
    if ((ins != COS_ENGINE_PUBLIC && ins != COS_ENGINE_PRIVATE) || phase > COS_ENGINE_SINGLE || out == nullptr ||
        (data == nullptr && len > 0)) {
        return 0;
    }
    uint32_t count = CosEngineCommandCount(len);
    if (index >= count) {
        return 0;
    }
    bool last = index + 1 == count;
    uint32_t from = index * COS_ENGINE_CHUNK;
    uint32_t chunk = len - from < COS_ENGINE_CHUNK ? len - from : COS_ENGINE_CHUNK;
    // Only the final command of a phase-1 or phase-3 call appends the fid.
    bool with_fid = last && (phase == COS_ENGINE_FIRST || phase == COS_ENGINE_SINGLE);
    uint32_t lc = chunk + (with_fid ? 2 : 0);
    // Example: a 254-byte chunk with fid has Lc 256, needing the 3-byte extended Lc and 263 bytes
    // in all.
    uint32_t total = 4 + (lc <= 255 ? 1 : 3) + lc;
    if (cap < total) {
        return 0;
    }
    // Commands before the last of a call say by their phase that more
    // follows: a last phase sends them as middle ones, a single phase as
    // first ones (the card runs a single call when its phase-3 command comes).
    uint8_t p1 = phase;
    if (!last && phase == COS_ENGINE_LAST) {
        p1 = COS_ENGINE_MIDDLE;
    } else if (!last && phase == COS_ENGINE_SINGLE) {
        p1 = COS_ENGINE_FIRST;
    }
    uint32_t i = PutHeader(out, 0x80, ins, p1, 0x00);
    i += PutLc(out + i, lc, false);
    if (chunk > 0) {
        memcpy(out + i, data + from, chunk);
        i += chunk;
    }
    if (with_fid) {
        i += PutBe16(out + i, fid);
    }
    return i;
}

extern "C" uint32_t CosPubKeyEngine(uint32_t slot, uint8_t phase, uint16_t fid, const uint8_t* data, uint32_t len,
                                    uint8_t* out, uint32_t* out_len) {
    return Engine(COS_ENGINE_PUBLIC, slot, phase, fid, data, len, out, out_len);
}

extern "C" uint32_t CosPriKeyEngine(uint32_t slot, uint8_t phase, uint16_t fid, const uint8_t* data, uint32_t len,
                                    uint8_t* out, uint32_t* out_len) {
    return Engine(COS_ENGINE_PRIVATE, slot, phase, fid, data, len, out, out_len);
}

extern "C" uint32_t CosEngineStreamNeed(uint32_t started, uint32_t len, uint32_t final_call) {
    if (len > 0x7FFFFFFFu) {
        return 0xFFFFFFFFu;
    }
    if (final_call == 0) {
        // Example: a first update of 128 bytes needs 160; a final call of 100 bytes that is the
        // only call needs 196.
        return started != 0 ? len : len + 32;
    }
    return started != 0 ? len + 64 : len + 96;
}

extern "C" uint32_t CosEngineStreamPlan(uint8_t ins, uint32_t started, uint32_t len, uint32_t final_call,
                                        uint32_t* count) {
    if (count == nullptr || (ins != COS_ENGINE_PUBLIC && ins != COS_ENGINE_PRIVATE) || len > 0x7FFFFFFFu) {
        return SLOT_E_BAD_ARGUMENT;
    }
    *count = 0;
    Plan p;
    // A first update under 32 bytes, or any other length with no layout, is a limit error.
    if (!MakePlan(started, len, final_call, &p)) {
        return SLOT_E_LIMIT;
    }
    uint32_t n = StepCount(p);
    // Every planned command is checked before count is set, so a length the engine would refuse is
    // found before any traffic.
    for (uint32_t i = 0; i < n; ++i) {
        CosEngineStep s;
        StepAt(p, i, &s);
        if (CosEngineCheck(ins, s.phase, s.len) != SLOT_OK) {
            return SLOT_E_LIMIT;
        }
    }
    *count = n;
    return SLOT_OK;
}

extern "C" uint32_t CosEngineStreamStep(uint32_t started, uint32_t len, uint32_t final_call, uint32_t index,
                                        CosEngineStep* step) {
    Plan p;
    // An index past the last step and a plan that cannot be laid out both give 4.
    if (step == nullptr || len > 0x7FFFFFFFu || !MakePlan(started, len, final_call, &p) || !StepAt(p, index, step)) {
        return SLOT_E_BAD_ARGUMENT;
    }
    return SLOT_OK;
}

extern "C" uint32_t CosPubKeyStream(uint32_t slot, uint16_t fid, CosEngineState* state, const uint8_t* in,
                                    uint32_t len, uint32_t final_call, uint8_t* out, uint32_t* out_len) {
    return Stream(COS_ENGINE_PUBLIC, slot, fid, state, in, len, final_call, out, out_len);
}

extern "C" uint32_t CosPriKeyStream(uint32_t slot, uint16_t fid, CosEngineState* state, const uint8_t* in,
                                    uint32_t len, uint32_t final_call, uint8_t* out, uint32_t* out_len) {
    return Stream(COS_ENGINE_PRIVATE, slot, fid, state, in, len, final_call, out, out_len);
}
