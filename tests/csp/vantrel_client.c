/* A client of the II provider library in plain C, as the tools are: it
 * loads the library by full path and uses nothing but the exported table.
 *
 *   vantrel_client DLL table
 *       the version matrix and the refused slots
 *   vantrel_client DLL empty
 *       every slot that SlotList reports is empty (the shipped library
 *       binds the system's HID libraries only)
 *   vantrel_client DLL sequence SLOT SERIAL CAFILE PIN
 *       list, connect (code 0), lock, token information, the containers,
 *       both certificates of "VT-RSA" parsed by crypt32 and verified against
 *       the CA certificate of CAFILE (DER), a wrong and the right PIN, unlock
 *   vantrel_client DLL change SLOT SERIAL PIN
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

/* Reads the whole file into buf; its length, or 0. */
static uint32_t ReadFile0(const char* path, uint8_t* buf, uint32_t cap) {
    uint32_t n;
    FILE* f = fopen(path, "rb");
    if (f == NULL) {
        return 0;
    }
    n = (uint32_t)fread(buf, 1, cap, f);
    fclose(f);
    return n < cap ? n : 0;
}

/* The certificate of key spec in container index, read through the table,
 * parsed by crypt32 and checked against the CA: issuer name and signature. */
static void CheckCertificate(const SlotFunctionList* t, uint32_t slot, uint8_t index, uint32_t spec,
                             PCCERT_CONTEXT ca) {
    static uint8_t der[8192];
    uint32_t n = 0;
    PCCERT_CONTEXT leaf;
    DWORD flags = CERT_STORE_SIGNATURE_FLAG;
    CHECK_RC(t->ContainerReadCert(slot, index, spec, NULL, &n), 0);
    CHECK(n > 0 && n <= sizeof der);
    if (n == 0 || n > sizeof der) {
        return;
    }
    CHECK_RC(t->ContainerReadCert(slot, index, spec, der, &n), 0);
    leaf = CertCreateCertificateContext(X509_ASN_ENCODING, der, n);
    CHECK(leaf != NULL);
    if (leaf == NULL) {
        return;
    }
    CHECK(CertCompareCertificateName(X509_ASN_ENCODING, &leaf->pCertInfo->Issuer, &ca->pCertInfo->Subject));
    CHECK(CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, der, n, &ca->pCertInfo->SubjectPublicKeyInfo));
    CHECK(CertVerifySubjectCertificateContext(leaf, ca, &flags) && flags == 0);
    /* The CA's own key did not sign it the other way round. */
    CHECK(!CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, der, n, &leaf->pCertInfo->SubjectPublicKeyInfo));
    CertFreeCertificateContext(leaf);
}

static void Sequence(const SlotFunctionList* t, uint32_t slot, const char* serial, const char* ca_file,
                     const char* pin) {
    static const uint8_t wrong[8] = {'0', '0', '0', '0', '0', '0', '0', '0'};
    static ContainerInfo containers[16];
    static uint8_t ca_der[8192];
    uint32_t ids[12], count = 0, n, i, ca_len;
    SlotInfo info;
    TokenInfo ti;
    uint8_t left = 0, maximum = 0, index = 0xFF;
    PCCERT_CONTEXT ca;

    ca_len = ReadFile0(ca_file, ca_der, sizeof ca_der);
    CHECK(ca_len > 0);
    ca = ca_len > 0 ? CertCreateCertificateContext(X509_ASN_ENCODING, ca_der, ca_len) : NULL;
    CHECK(ca != NULL);
    if (ca == NULL) {
        return;
    }

    CHECK_RC(t->SlotList(ids, &count), 0);
    CHECK(count == 12);
    for (i = 0; i < 12; ++i) {
        CHECK(ids[i] == i + 1);
    }
    CHECK_RC(t->SlotConnect(slot, 0), 0);
    CHECK_RC(t->SlotLock(slot), 0);
    CHECK_RC(t->SlotGetInfo(slot, (uint8_t*)&info), 0);
    CHECK(info.slot_id == slot && (info.state & 1) == 1);
    CHECK(_strnicmp(info.serial, serial, 10) == 0);
    CHECK(strlen(info.device_id) == 16);
    CHECK_RC(t->SlotGetTokenInfo(slot, &ti), 0);
    CHECK(ti.label_len > 0 && ti.label_len <= 32);
    CHECK((ti.flags & 0x400) != 0);
    CHECK(ti.tries_left == 6);
    CHECK(strcmp(ti.device_id, info.device_id) == 0);

    /* The containers: the fixture's "VT-RSA" holds both certificates. */
    n = 0;
    CHECK_RC(t->ContainerEnum(slot, NULL, &n), 0);
    CHECK(n >= 1 && n <= 16);
    if (n >= 1 && n <= 16) {
        CHECK_RC(t->ContainerEnum(slot, containers, &n), 0);
        for (i = 0; i < n && i < 16; ++i) {
            if (strcmp(containers[i].name, "VT-RSA") == 0) {
                index = (uint8_t)i;
            }
        }
    }
    CHECK(index != 0xFF);
    if (index != 0xFF) {
        CHECK((containers[index].sig_cert_flags & 1) != 0 && (containers[index].exch_cert_flags & 1) != 0);
        CheckCertificate(t, slot, index, AT_SIGNATURE, ca);
        CheckCertificate(t, slot, index, AT_KEYEXCHANGE, ca);
    }

    CHECK_RC(t->SlotVerifyPin(slot, 1, wrong, 8), 0x806163C5u);
    CHECK_RC(t->SlotGetPinRetryCount(slot, &left, &maximum), 0);
    CHECK(left == 5);
    CHECK_RC(t->SlotVerifyPin(slot, 1, (const uint8_t*)pin, (uint32_t)strlen(pin)), 0);
    CHECK_RC(t->SlotGetPinRetryCount(slot, &left, &maximum), 0);
    CHECK(left == 6);
    CHECK_RC(t->SlotUnlock(slot), 0);
    CHECK_RC(t->SlotDisconnect((int32_t)slot), 0);
    CertFreeCertificateContext(ca);
}

static void Change(const SlotFunctionList* t, uint32_t slot, const char* serial, const char* pin) {
    static const uint8_t wrong[8] = {'0', '0', '0', '0', '0', '0', '0', '0'};
    const uint8_t* p = (const uint8_t*)pin;
    uint32_t pin_len = (uint32_t)strlen(pin);
    static const uint8_t label[9] = {'P', 'e', 'e', 'r', 'L', 'a', 'b', 'e', 'l'};
    uint32_t ids[12], count = 0;
    SlotInfo info;
    CHECK_RC(t->SlotList(ids, &count), 0);
    CHECK_RC(t->SlotLock(slot), 0);
    CHECK_RC(t->SlotConnect(slot, 0), 0);
    CHECK_RC(t->SlotGetInfo(slot, (uint8_t*)&info), 0);
    CHECK(_strnicmp(info.serial, serial, 10) == 0);
    CHECK_RC(t->SlotChangePin(slot, 1, p, pin_len, p, pin_len), 0);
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
    } else if (strcmp(argv[2], "sequence") == 0 && argc >= 7) {
        Sequence(&t, (uint32_t)atoi(argv[3]), argv[4], argv[5], argv[6]);
    } else if (strcmp(argv[2], "change") == 0 && argc >= 6) {
        Change(&t, (uint32_t)atoi(argv[3]), argv[4], argv[5]);
    } else {
        printf("vantrel_client: unknown mode\n");
        ++g_failures;
    }
    /* Done with the table: its threads end here, outside the loader lock,
     * so that FreeLibrary really unloads the library. */
    {
        PFN_ReleaseSlotFunctionList release =
            (PFN_ReleaseSlotFunctionList)(void*)GetProcAddress(lib, "ReleaseSlotFunctionList");
        CHECK(release != NULL);
        if (release != NULL) {
            CHECK_RC(release(), 0);
        }
    }
    FreeLibrary(lib);
    {
        /* The last thread gives back its module reference on its way out. */
        DWORD start = GetTickCount();
        while (GetModuleHandleW(path) != NULL && GetTickCount() - start < 5000) {
            Sleep(1);
        }
        CHECK(GetModuleHandleW(path) == NULL);
    }
    printf("vantrel_client %s: %d failed\n", argv[2], g_failures);
    return g_failures;
}

