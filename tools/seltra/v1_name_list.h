// The registrar's bookkeeping of V1.0 registrations between passes. Each
// pass reads every certificate object of the plugged V1.0 keys; an entry is
// one certificate, keyed by the token's serial number, its label (the
// container name the registration leads to) and the SHA-1 of its bytes.
// Keying by all three registers a certificate renewed into the same
// container and a second key whose container has the same label, both of
// which a list of labels alone misses.
//
// A registration in the store names only the container, not the token, so
// the registrations of a label can only be deleted together. When any
// certificate of a label is gone (its key removed, or renewed away), the
// pass deletes that label's V1.0 registrations and registers again every
// current certificate with that label; otherwise it registers the new
// certificates alone.
//
// Pure code: the pass reads the keys and writes the store.
#ifndef TOOLS_SELTRA_V1_NAME_LIST_H
#define TOOLS_SELTRA_V1_NAME_LIST_H

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string>
#include <vector>

struct V1CertKey {
    std::string serial;            // the token's serial number
    std::string label;             // CKA_LABEL of the certificate: the container name
    std::array<uint8_t, 20> sha1;  // SHA-1 of the certificate's bytes
};

bool operator==(const V1CertKey& a, const V1CertKey& b);

struct V1PassPlan {
    // Containers whose V1.0 registrations the pass deletes first (both key
    // specs), each once, in the order of the last list.
    std::vector<std::string> delete_labels;
    // Then the current entries to register, as indices into the current
    // pass's entries, ascending, each key once.
    std::vector<size_t> register_entries;
    // The list to keep for the next pass: the current entries with a label,
    // each key once, in their order. The pass may leave out an entry whose
    // registration failed, so that the next pass tries it again.
    std::vector<V1CertKey> list;
};

// The plan of a pass, from the last pass's list and this pass's entries.
// Entries with an empty label lead to no container and are left out (never
// registered, never in the list). An empty current set deletes every label
// of the last list.
V1PassPlan PlanV1Pass(const std::vector<V1CertKey>& last, const std::vector<V1CertKey>& current);

#endif
