// The per-token shared section (TokenImageCache) that holds the image of a
// token's file system for every process using that token. Windows only;
// the record itself is plain so device records stay the same everywhere.
#ifndef II_SLOT_SLOT_SHAREMEM_H
#define II_SLOT_SLOT_SHAREMEM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum : uint32_t {
    SLOT_IMAGE_EXTRA = 23560,           // bytes beyond the card's data memory
    SLOT_IMAGE_MEMORY_MAX = 1u << 20,   // a card claiming more is not believed
    SLOT_E_IMAGE_SIZE = 16,             // the card's memory figure is refused
    SLOT_SECTION_NAME_MAX = 260,
};

typedef struct ShareMemoryHandle {
    uint8_t* view;       // the whole section, mapped
    void* mapping;
    uint32_t size;
    uint8_t created;     // 1: this process made it (zero-filled)
    uint8_t shared;      // 0: a private image (the shared name was refused);
                         //    its tables must be re-read from the card at
                         //    each lock, since no other process sees it
    void* token_namespace;  // the token's private namespace, kept open with
                            // the section; null under the "Global" name
} ShareMemoryHandle;

// The section's name for a token serial (10 characters): on Vista and later
// "Halvoring_Pelltor_QEVII_Namespace_" + serial + "\HalvoTrivos_QEVII"
// inside the token's own private namespace (boundary
// "Halvoring_Pelltor_QEVII_Boundary_" + serial, Authenticated Users), which
// is opened or created for the check and closed again; where private
// namespaces are missing or refused, "Global\HalvoTrivos_QEVII" + serial.
// 0, 4 for bad arguments, 0xE0600005 when size is too small.
uint32_t GetShareMemoryNames(const char serial[10], char* section, uint32_t size);

// Opens the token's section, or creates it (card memory + 23560 bytes,
// zero-filled, the library's shared-object security and low-integrity
// label). When the shared name may not be created (access denied), the
// image is made private instead of being shared under a second name that
// other sessions would not see. memory above SLOT_IMAGE_MEMORY_MAX -> 16.
// 0 or a Windows error; *h filled on success.
uint32_t OpenShareMemory(ShareMemoryHandle* h, uint32_t memory, const char serial[10]);

// Unmaps and closes; the record is cleared. 0, or 15 when a close failed.
uint32_t CloseShareMemory(ShareMemoryHandle* h);

#ifdef __cplusplus
}
#endif

#endif
