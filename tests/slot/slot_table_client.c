/* Plain C checks of the slot function table (see slot_table_client.h). */
#include "tests/slot/slot_table_client.h"

#include <stdio.h>
#include <string.h>

/* Writes the reason into why, at most cap bytes, and returns the source line of the failed check,
   so a non-zero result pinpoints it; every check function returns 0 when all checks pass. */
#define FAIL(...)                                  \
    do {                                           \
        snprintf(why, cap, __VA_ARGS__);           \
        return __LINE__;                           \
    } while (0)

/* Each requested version gets a fresh table filled with 0xA5, and the call must report version 4
   whatever was asked. An entry counts as written when any of its pointer-sized bytes differs from
   0xA5, so the check compares which entries the getter filled with which ones the requested
   version entitles. */
int SlotClientVersionMatrix(PFN_GetSlotFunctionList get, char* why, unsigned cap) {
    static const uint32_t versions[] = {0, 1, 2, 3, 4, 5, 0xF0000001u, 0xFFFFFFFFu};
    unsigned v, i;
    for (v = 0; v < sizeof versions / sizeof versions[0]; ++v) {
        SlotFunctionList t;
        unsigned char* raw = (unsigned char*)&t;
        const size_t first = offsetof(SlotFunctionList, SlotList);
        /* A version with the top nibble 0xF is treated as 1: 0xF0000001 and 0xFFFFFFFF both give
           1, while 0 to 5 stand as they are. */
        uint32_t read = (versions[v] & 0xF0000000u) == 0xF0000000u ? 1 : versions[v];
        memset(&t, 0xA5, sizeof t);
        t.version = versions[v];
        if (get(&t) != 0) {
            FAIL("version %u: call failed", (unsigned)versions[v]);
        }
        if (t.version != 4) {
            FAIL("version %u: came back as %u", (unsigned)versions[v], (unsigned)t.version);
        }
        for (i = 0; i < SLOT_TABLE_ENTRIES; ++i) {
            const unsigned char* e = raw + first + i * sizeof(void*);
            int untouched = 1, written, expected;
            size_t k;
            for (k = 0; k < sizeof(void*); ++k) {
                untouched = untouched && e[k] == 0xA5;
            }
            written = !untouched;
            /* Entries 0 to 38, 44 and 49 onward are always filled, 39 and 40 from version 2, and
               the rest of 41 to 48 from version 3. For example, with version 2, entry 40 is
               written and 41 is not, and with version 0 neither is, though 44 still is. */
            expected = i <= 38 || i == 44 || i >= 49 || ((i == 39 || i == 40) && read >= 2) ||
                       (i >= 41 && i <= 48 && read >= 3);
            if (written != expected) {
                FAIL("version %u: entry %u %s", (unsigned)versions[v], i, written ? "written" : "not written");
            }
        }
    }
    /* A null table must be refused with 4 rather than dereferenced. */
    if (get(NULL) != 4) {
        FAIL("null table not refused");
    }
    return 0;
}

/* Each of the slot numbers 0, 13 and 0xFFFFFFFF goes through 24 entries, and every one must return
   4. The buffer is zeroed and n reset first, so a call that wrongly goes ahead still reads defined
   input. */
int SlotClientRefusesBadSlots(const SlotFunctionList* t, char* why, unsigned cap) {
    static const uint32_t slots[] = {0, 13, 0xFFFFFFFFu};
    unsigned i;
    uint8_t b[64];
    uint32_t n;
    char text[64];
    TokenInfo ti;
    memset(b, 0, sizeof b);
    for (i = 0; i < 3; ++i) {
        const uint32_t s = slots[i];
        uint32_t rc[24];
        unsigned k;
        n = sizeof b;
        rc[0] = t->SlotConnect(s, 0);
        rc[1] = t->SlotGetInfo(s, b);
        rc[2] = t->SlotGetTokenInfo(s, &ti);
        rc[3] = t->SlotVerifyPin(s, 1, b, 8);
        rc[4] = t->SlotChangePin(s, 1, b, 8, b, 8);
        rc[5] = t->SlotGetCachedPin(s, b, &n);
        rc[6] = t->SlotSetLabel(s, b, 4);
        rc[7] = t->ContainerEnum(s, NULL, &n);
        rc[8] = t->ContainerReadCert(s, 0, 1, NULL, &n);
        rc[9] = t->SlotGetCharsetListUnsized(s, text);
        rc[10] = t->SlotSetLanguage(s, "en_US");
        rc[11] = t->SlotDisconnect((int32_t)s);
        rc[12] = t->SlotTransmit(s, b, 5, b, &n, 0);
        rc[13] = t->SlotGetTimeoutSetting(s, b);
        rc[14] = t->SlotGetPinRetryCount(s, b, b + 1);
        rc[15] = t->SlotGenRand(s, b, 8);
        rc[16] = t->SlotSignHash(s, 0, 2, 0, b, 20, 0, b, &n);
        rc[17] = t->SlotGetSignature(s, 0, 2, b, &n);
        rc[18] = t->DataObjectList(s, (uint32_t*)b, &n);
        rc[19] = t->ExtObjectRead(s, 1, b, &n);
        rc[20] = t->SlotInitToken(s, (uint32_t*)b);
        rc[21] = t->SlotSetSharedText(s, NULL);
        rc[22] = t->SlotClearCachedPin(s);
        rc[23] = t->SlotSignControl(s, 1);
        for (k = 0; k < sizeof rc / sizeof rc[0]; ++k) {
            if (rc[k] != 4) {
                FAIL("slot %u: call %u gave %u", (unsigned)s, k, (unsigned)rc[k]);
            }
        }
    }
    /* Locking slot 13 is refused like the calls above, and the unsupported entry must answer
       0xFFFFFFFF. */
    if (t->SlotLock(13) != 4 || t->SlotNotSupported() != 0xFFFFFFFFu) {
        FAIL("lock of slot 13 or the unsupported entry");
    }
    return 0;
}

int SlotClientRecords(const SlotFunctionList* t, uint32_t slot, uint8_t index, const char* name, uint32_t cert_len,
                      char* why, unsigned cap) {
    static const uint8_t key[8] = {1, 35, 69, 103, 137, 171, 205, 239};
    ContainerInfo list[16], one;
    SymKeyContext ctx;
    TokenInitBlock block;
    const unsigned char* raw = (const unsigned char*)&ctx;
    uint32_t count = 0, rc;
    /* Offsets as a caller that knows only the byte layout would use them. */
    if (sizeof(SymKeyContext) != 240 || offsetof(ContainerInfo, sig_cert_len) != 72 ||
        sizeof(RsaKeyRecord) != 1416 || sizeof(TokenInitBlock) != (sizeof(void*) == 8 ? 72u : 52u)) {
        FAIL("record sizes");
    }
    /* The list is prefilled with 0xA5 and the single record with 0x5A, so the whole-record memcmp
       below passes only if both calls write every byte, padding included, identically. */
    memset(list, 0xA5, sizeof list);
    rc = t->ContainerEnum(slot, list, &count);
    /* The enumeration must succeed and report more containers than index, or list[index] would be
       unfilled. */
    if (rc != 0 || count <= index) {
        FAIL("ContainerEnum gave %u, count %u", (unsigned)rc, (unsigned)count);
    }
    if (strncmp(list[index].name, name, sizeof list[index].name) != 0 || (list[index].sig_cert_flags & 1) == 0 ||
        list[index].sig_cert_len != cert_len) {
        FAIL("container %u: name, certificate flag or length", (unsigned)index);
    }
    memset(&one, 0x5A, sizeof one);
    rc = t->ContainerGetInfo(slot, index, &one);
    if (rc != 0 || memcmp(&one, &list[index], sizeof one) != 0) {
        FAIL("ContainerGetInfo gave %u or another record", (unsigned)rc);
    }

    memset(&ctx, 0xA5, sizeof ctx);
    rc = t->SymKeyInit(slot, 0, &ctx, 0, 0x6601u, 1, 8, key, sizeof key, 1);
    if (rc != 0) {
        FAIL("SymKeyInit gave %u", (unsigned)rc);
    }
    /* The raw words are read at fixed offsets as a layout-only caller would: 0x6601 at 0, 1 at 4,
       the key from 8, and 8 at 72, 76 and 144. The named fields must echo the slot, key id and
       padding, with nothing buffered and a cipher set. */
    if (*(const uint32_t*)(raw + 0) != 0x6601u || *(const uint32_t*)(raw + 4) != 1 ||
        memcmp(raw + 8, key, sizeof key) != 0 || *(const uint32_t*)(raw + 72) != 8 ||
        *(const uint32_t*)(raw + 76) != 8 || *(const uint32_t*)(raw + 144) != 8 || ctx.buffered != 0 ||
        ctx.cipher == NULL || ctx.slot != slot || ctx.card_key_id != 0 || ctx.padding != 1) {
        FAIL("SymKeyInit: context fields");
    }
    memset(&ctx, 0, sizeof ctx);

    memset(&block, 0, sizeof block);
    block.reserved = 1;
    /* A block whose first word is non-zero must be refused with 26. */
    rc = t->SlotInitToken(slot, (uint32_t*)&block);
    if (rc != 26) {
        FAIL("init block with a non-zero first word gave %u", (unsigned)rc);
    }
    return 0;
}
