// The current user's "MY" store as the registrar's tests read it back: one
// entry per certificate, with its key-provider information when it has one.
// Shared by the store reader program and the in-process tests.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct _CERT_CONTEXT;

namespace storetest {

struct StoreEntry {
    std::string subject;    // the subject's simple display name (UTF-8)
    std::string provider;   // the key-provider information's provider name, "" when none
    std::string container;  // its container name, "" when none
    uint32_t key_spec = 0;  // its key spec, 0 when the certificate has no such property
    std::string sha1;       // the certificate's SHA-1, upper-case hexadecimal
    std::vector<uint8_t> der;
};

// Every entry of "MY" in the store's order; false when the store cannot be
// opened.
bool ReadMyStore(std::vector<StoreEntry>* out);

// The entries whose provider name is provider.
std::vector<StoreEntry> EntriesOf(const std::vector<StoreEntry>& all, const std::string& provider);

// "<container> <key spec> <subject>" of each entry, sorted.
std::vector<std::string> EntryLines(const std::vector<StoreEntry>& entries);

// Adds the certificate with key-provider information as other software
// writes it: provider name (null: none), container, PROV_RSA_FULL, key
// spec; an entry of those bytes already in the store is deleted first.
// False when crypt32 refused a step.
bool AddForeignEntry(const std::vector<uint8_t>& der, const wchar_t* provider, const wchar_t* container,
                     uint32_t keySpec = 2);
// The entry of the open store (an HCERTSTORE) whose SHA-1 thumbprint is
// der's, for the caller to free; null when none. Not by issuer and serial
// (CERT_FIND_EXISTING), which takes whichever certificate of that issuer
// and serial comes first.
const _CERT_CONTEXT* FindEntry(void* store, const std::vector<uint8_t>& der);
// Deletes the entry of those bytes (a test leaves the lane's store as it
// found it); false when there was none.
bool DeleteEntry(const std::vector<uint8_t>& der);

// One line: "<sha1> <key spec> <provider>|<container>|<subject>".
std::string FormatEntry(const StoreEntry& e);

}  // namespace storetest
