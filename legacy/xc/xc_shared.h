// Shared routines of the XC token API and the provider over it: the
// software DES block routine (the PIN cache's cipher and the provider's
// data ciphers), the minimal list of item pointers (the session-key list)
// and the Office host test (the owner of the PIN dialog). None holds state
// of its own.
#pragma once

#include <stdint.h>

enum : uint32_t {
    kXcAlgDes = 0x6601,      // CALG_DES: key 1
    kXcAlg3Des112 = 0x6609,  // CALG_3DES_112: E K1, D K2, E K1
    kXcAlg3Des = 0x6603,     // CALG_3DES: E K1, D K2, E K3
    kXcDesModeEcb = 2,       // any other mode is CBC
};

// DES or triple DES over length bytes of in into out. keys holds key 1 in
// bytes 0-7, key 2 in 8-15 and key 3 in 16-23 (read for kXcAlg3Des only;
// parity bits are ignored). Mode kXcDesModeEcb enciphers each block on its
// own; any other mode is CBC from the 8-byte chaining value iv, which is
// read and never written back (the caller keeps its own). encrypt non-zero
// enciphers, 0 deciphers. in and out may be the same buffer, or must not
// overlap. *outLen = length when done.
// Returns 0; 6 for a null keys or outLen, a null in or out with a length,
// or a null iv in CBC mode; 7 for another algorithm; 9 for a length that
// is not a multiple of 8 (the routine never runs a partial block, so
// nothing is written past out + length). On failure nothing is written.
uint32_t SoftDesCrypt(const uint8_t* keys, uint32_t alg, const uint8_t* iv, const uint8_t* in, uint32_t length,
                      uint8_t* out, uint32_t* outLen, uint32_t mode, uint32_t encrypt);

// A node of the list: the previous and the next node and the item, in
// that order (12 bytes on x86); on x64 each field is an 8-byte pointer and
// the size follows the platform. Nodes come from the C heap; the list owns
// its nodes, never the items.
struct ListNode {
    ListNode* prev;
    ListNode* next;
    void* item;
};

// A list is the pointer to its first node; null is the empty list.
//
// Appends a node holding item after the last node and returns the first
// node. A null item leaves the list unchanged. When no node can be
// allocated the list is returned unchanged too (it is never lost), so a
// caller that must know checks that ListLast of the result holds item.
ListNode* ListAppend(ListNode* list, void* item);
// The last node; null for an empty list.
ListNode* ListLast(ListNode* list);
// Unlinks node from the list and frees it (not its item); returns the
// (possibly new) first node. Null list or node: null. A node that is not
// in the list changes nothing. Both neighbours are linked to each other.
ListNode* ListRemove(ListNode* list, ListNode* node);
// Frees every node (not the items); returns null.
ListNode* ListFreeAll(ListNode* list);

#ifdef _WIN32
// True when the host program is Word, PowerPoint or Excel (its module
// file name after the last backslash, any case): the PIN dialog is then
// owned by the active window. The II token library's rule, shared: the
// main module's path is read as UTF-16, so a path outside the ANSI code
// page decides too, and one without a backslash is never the host.
bool IsOfficeHostProcess();
#endif
