/*
 * Turns a record's old container table, the key's new one and each key pair's cached, registered
 * and compared flags into ordered steps. Every row index up to the larger of the two clamped
 * counts is walked, and a missing row reads as an all-zero row. For each pair, whether the old and
 * new rows hold a certificate decides among delete, drop, load and register, or a compare that
 * must come first. When any compare is needed, only the compares are returned; the caller records
 * each result in `compared` and plans again.
 */
#include "tools/common/ii_slot_plan.h"

#include <string.h>

#include <algorithm>

namespace {

// A row with an empty name never counts as holding a certificate, whatever its flag bits say.
bool HasName(const ContainerInfo& row) { return row.name[0] != 0; }

bool SameName(const ContainerInfo& a, const ContainerInfo& b) {
    return strncmp(a.name, b.name, sizeof a.name) == 0;
}

// Gives the zeroed row past a table's count or for a null table, so a container present in only
// one table looks emptied or new.
const ContainerInfo& Row(const ContainerInfo* rows, uint32_t count, uint32_t i, const ContainerInfo& empty) {
    return rows != nullptr && i < count ? rows[i] : empty;
}

}  // namespace

bool IIPairHasCert(const ContainerInfo& row, uint32_t spec) {
    // Any spec other than kIIExchangeSpec reads the signature fields.
    uint8_t flags = spec == kIIExchangeSpec ? row.exch_cert_flags : row.sig_cert_flags;
    return HasName(row) && (flags & 1) != 0;
}

bool IIPairIsSm2(const ContainerInfo& row, uint32_t spec) {
    return (spec == kIIExchangeSpec ? row.exch_sm2 : row.sig_sm2) == 1;
}

uint32_t IIPairCertLength(const ContainerInfo& row, uint32_t spec) {
    return spec == kIIExchangeSpec ? row.exch_cert_len : row.sig_cert_len;
}

bool PlanSlotRecordChanges(const IIPlanInput& in, std::vector<IIPlanStep>* steps) {
    steps->clear();
    // A null table counts as 0 rows whatever its count says, and counts are clamped: old 20 and
    // new 3 become 16 and 3, so 16 indexes are walked.
    const uint32_t old_count = std::min<uint32_t>(in.old_rows != nullptr ? in.old_count : 0, kIIMaxContainers);
    const uint32_t new_count = std::min<uint32_t>(in.new_rows != nullptr ? in.new_count : 0, kIIMaxContainers);
    const uint32_t count = std::max(old_count, new_count);
    ContainerInfo empty;
    memset(&empty, 0, sizeof empty);
    const IIPairState none = {0, 0, 0};

    std::vector<IIPlanStep> compares, deletes, drops, loads, registers;
    for (uint32_t i = 0; i < count; ++i) {
        const ContainerInfo& o = Row(in.old_rows, old_count, i, empty);
        const ContainerInfo& n = Row(in.new_rows, new_count, i, empty);
        const bool rows_equal = i < old_count && i < new_count && memcmp(&o, &n, sizeof o) == 0;
        for (uint32_t spec = kIIExchangeSpec; spec <= kIISignatureSpec; ++spec) {
            // Pair index 2*i + spec - 1: container 3 gives 6 for exchange and 7 for signature. A
            // null pairs array reads as nothing cached, registered or compared.
            const IIPairState& p = in.pairs != nullptr ? in.pairs[2 * i + spec - 1] : none;
            const IIPlanStep step = {0, static_cast<uint8_t>(i), static_cast<uint8_t>(spec)};
            const bool o_has = IIPairHasCert(o, spec);
            const bool n_has = IIPairHasCert(n, spec);
            const bool allowed = in.registering && n_has && !IIPairIsSm2(n, spec);
            // With no certificate now, the old registration goes when the old row had one or the
            // record registered it, and any cached bytes are dropped.
            if (!n_has) {
                if (o_has || p.registered) {
                    deletes.push_back({kIIPlanDelete, step.container, step.spec});
                }
                if (p.cached) {
                    drops.push_back({kIIPlanDrop, step.container, step.spec});
                }
                continue;
            }
            // Keeping the pair needs cached bytes, an old certificate, the same name and the same
            // length. A byte compare is still due when a change is reported, a re-registration
            // asked for or the row differs. A result of 1 keeps the pair, and 2 treats it as
            // changed.
            bool same = o_has && p.cached && SameName(o, n) && IIPairCertLength(o, spec) == IIPairCertLength(n, spec);
            if (same && (in.content_changed || in.reregister || !rows_equal)) {
                if (p.compared == 0) {
                    compares.push_back({kIIPlanCompare, step.container, step.spec});
                    continue;
                }
                same = p.compared == 1;
            }
            if (same) {
                // An unchanged pair is registered when allowed and not yet registered (or when
                // reregister is set), and unregistered when it is no longer allowed, for example
                // once registering is false.
                if (allowed && (!p.registered || in.reregister)) {
                    registers.push_back({kIIPlanRegister, step.container, step.spec});
                } else if (!allowed && p.registered) {
                    deletes.push_back({kIIPlanDelete, step.container, step.spec});
                }
                continue;
            }
            // A changed pair is fully replaced: old registration deleted, cache dropped,
            // certificate loaded, then registered when allowed.
            if (o_has || p.registered) {
                deletes.push_back({kIIPlanDelete, step.container, step.spec});
            }
            if (p.cached) {
                drops.push_back({kIIPlanDrop, step.container, step.spec});
            }
            loads.push_back({kIIPlanLoad, step.container, step.spec});
            if (allowed) {
                registers.push_back({kIIPlanRegister, step.container, step.spec});
            }
        }
    }
    if (!compares.empty()) {
        *steps = compares;
        return false;
    }
    // Every deletion before any registration: a container renamed to the
    // name another one gave up keeps its new registration.
    for (const auto* list : {&deletes, &drops, &loads, &registers}) {
        steps->insert(steps->end(), list->begin(), list->end());
    }
    return true;
}
