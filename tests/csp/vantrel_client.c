/* A client of the II provider library in plain C, as the tools are: it
 * loads the library by full path and uses nothing but the exported table.
 *
 *   vantrel_client DLL table
 *       the version matrix and the refused slots
 *   vantrel_client DLL empty
 *       every slot that SlotList reports is empty (the shipped library
 *       binds the system's HID libraries only)
 *   vantrel_client DLL sequence SLOT SERIAL CERTFILE
 *       list, lock, connect (code 0), token information, a wrong and the
 *       right PIN, a container with the certificate of CERTFILE, read back
 *       and checked by crypt32, unlock
 *   vantrel_client DLL change SLOT SERIAL
 *       another process's changes: a PIN change (to the same PIN), the
 *       label "PeerLabel" and one wrong PIN
 *
 * Prints one line per failed check and exits with the number of failures. */
#include <windows.h>
#include <wincrypt.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ii/slot/slot_api.h"
#include "tests/slot/slot_table_client.h"

static int g_failures = 0;

#define CHECK(cond)                                                  \
    do {                                                             \
        if (!(cond)) {                                               \
            printf("vantrel_client: line %d: %s\n", __LINE__, #cond); \
            ++g_failures;                                            \
        }                                                            \
    } while (0)

#define CHECK_RC(call, want)                                                                    \
    do {                                                                                        \
        uint32_t rc_ = (call);                                                                  \
        if (rc_ != (uint32_t)(want)) {                                                          \
            printf("vantrel_client: line %d: %s gave 0x%08X\n", __LINE__, #call, (unsigned)rc_); \
            ++g_failures;                                                                       \
        }                                                                                       \
    } while (0)

static void Sequence(const SlotFunctionList* t, uint32_t slot, const char* serial, const char* cert_file) {
    static const uint8_t wrong[8] = {'0', '0', '0', '0', '0', '0', '0', '0'};
    static const uint8_t factory[8] = {'t', 'a', 'r', 'n', 'w', 'i', 'c', 'k'};
    uint32_t ids[12], count = 0, n, i;
    SlotInfo info;
    TokenInfo ti;
    uint8_t left = 0, maximum = 0, index = 0xFF;
    uint8_t cert[8192], back[8192];
    uint32_t cert_len;
    FILE* f = fopen(cert_file, "rb");
    CHECK(f != NULL);
    if (f == NULL) {
        return;
    }
    cert_len = (uint32_t)fread(cert, 1, sizeof cert, f);
    fclose(f);

    CHECK_RC(t->SlotList(ids, &count), 0);
    CHECK(count == 12);
    for (i = 0; i < 12; ++i) {
        CHECK(ids[i] == i + 1);
    }
    CHECK_RC(t->SlotLock(slot), 0);
    CHECK_RC(t->SlotConnect(slot, 0), 0);
    CHECK_RC(t->SlotGetInfo(slot, (uint8_t*)&info), 0);
    CHECK(info.slot_id == slot && (info.state & 1) == 1);
    CHECK(_strnicmp(info.serial, serial, 10) == 0);
    CHECK(strlen(info.device_id) == 16);
    CHECK_RC(t->SlotGetTokenInfo(slot, &ti), 0);
    CHECK((ti.flags & 0x400) != 0);
    CHECK(ti.tries_left == 6);
    CHECK(strcmp(ti.device_id, info.device_id) == 0);

    CHECK_RC(t->SlotVerifyPin(slot, 1, wrong, 8), 0x806163C5u);
    CHECK_RC(t->SlotGetPinRetryCount(slot, &left, &maximum), 0);
    CHECK(left == 5);
    CHECK_RC(t->SlotVerifyPin(slot, 1, factory, 8), 0);

    CHECK_RC(t->ContainerFindFree(slot, &index), 0);
    CHECK_RC(t->ContainerCreate(slot, index, "VT-CLIENT"), 0);
    CHECK_RC(t->ContainerWriteCert(slot, index, 2, cert, cert_len), 0);
    n = 0;
    CHECK_RC(t->ContainerEnum(slot, NULL, &n), 0);
    CHECK(n > index);
    n = 0;
    CHECK_RC(t->ContainerReadCert(slot, index, 2, NULL, &n), 0);
    CHECK(n == cert_len);
    if (n == cert_len) {
        PCCERT_CONTEXT ctx;
        CHECK_RC(t->ContainerReadCert(slot, index, 2, back, &n), 0);
        CHECK(memcmp(back, cert, cert_len) == 0);
        ctx = CertCreateCertificateContext(X509_ASN_ENCODING, back, n);
        CHECK(ctx != NULL);
        if (ctx != NULL) {
            /* The certificate is its own issuer: its signature verifies
             * with its own key. */
            CHECK(CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, back, n, &ctx->pCertInfo->SubjectPublicKeyInfo));
            CertFreeCertificateContext(ctx);
        }
    }
    CHECK_RC(t->SlotUnlock(slot), 0);
    CHECK_RC(t->SlotDisconnect((int32_t)slot), 0);
}

static void Change(const SlotFunctionList* t, uint32_t slot, const char* serial) {
    static const uint8_t wrong[8] = {'0', '0', '0', '0', '0', '0', '0', '0'};
    static const uint8_t factory[8] = {'t', 'a', 'r', 'n', 'w', 'i', 'c', 'k'};
    static const uint8_t label[9] = {'P', 'e', 'e', 'r', 'L', 'a', 'b', 'e', 'l'};
    uint32_t ids[12], count = 0;
    SlotInfo info;
    CHECK_RC(t->SlotList(ids, &count), 0);
    CHECK_RC(t->SlotLock(slot), 0);
    CHECK_RC(t->SlotConnect(slot, 0), 0);
    CHECK_RC(t->SlotGetInfo(slot, (uint8_t*)&info), 0);
    CHECK(_strnicmp(info.serial, serial, 10) == 0);
    CHECK_RC(t->SlotChangePin(slot, 1, factory, 8, factory, 8), 0);
    CHECK_RC(t->SlotSetLabel(slot, label, sizeof label), 0);
    CHECK_RC(t->SlotVerifyPin(slot, 1, wrong, 8), 0x806163C5u);
    CHECK_RC(t->SlotUnlock(slot), 0);
}

int main(int argc, char** argv) {
    wchar_t path[MAX_PATH];
    HMODULE lib;
    PFN_GetSlotFunctionList get;
    SlotFunctionList t;
    char why[160];
    if (argc < 3 || MultiByteToWideChar(CP_ACP, 0, argv[1], -1, path, MAX_PATH) == 0) {
        printf("usage: vantrel_client DLL table|empty|sequence ...\n");
        return 100;
    }
    lib = LoadLibraryW(path);
    if (lib == NULL) {
        printf("vantrel_client: cannot load %s (%lu)\n", argv[1], (unsigned long)GetLastError());
        return 101;
    }
    get = (PFN_GetSlotFunctionList)(void*)GetProcAddress(lib, "GetSlotFunctionList");
    if (get == NULL) {
        printf("vantrel_client: no GetSlotFunctionList export\n");
        return 102;
    }
    g_failures = 0;
    memset(&t, 0, sizeof t);
    t.version = SLOT_TABLE_VERSION;
    CHECK_RC(get(&t), 0);
    CHECK(t.version == 4);
    if (strcmp(argv[2], "table") == 0) {
        int line = SlotClientVersionMatrix(get, why, sizeof why);
        if (line != 0) {
            printf("vantrel_client: version matrix: %s\n", why);
            ++g_failures;
        }
        line = SlotClientRefusesBadSlots(&t, why, sizeof why);
        if (line != 0) {
            printf("vantrel_client: refused slots: %s\n", why);
            ++g_failures;
        }
    } else if (strcmp(argv[2], "empty") == 0) {
        uint32_t ids[12], count = 0, i;
        CHECK_RC(t.SlotList(ids, &count), 0);
        CHECK(count == 12);
        for (i = 1; i <= 12; ++i) {
            SlotInfo info;
            CHECK_RC(t.SlotGetInfo(i, (uint8_t*)&info), 0);
            CHECK((info.state & 1) == 0);
            CHECK_RC(t.SlotConnect(i, 0), 7);
        }
    } else if (strcmp(argv[2], "sequence") == 0 && argc >= 6) {
        Sequence(&t, (uint32_t)atoi(argv[3]), argv[4], argv[5]);
    } else if (strcmp(argv[2], "change") == 0 && argc >= 5) {
        Change(&t, (uint32_t)atoi(argv[3]), argv[4]);
    } else {
        printf("vantrel_client: unknown mode\n");
        ++g_failures;
    }
    FreeLibrary(lib);
    printf("vantrel_client %s: %d failed\n", argv[2], g_failures);
    return g_failures;
}

