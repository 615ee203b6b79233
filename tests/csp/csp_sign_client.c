/* A plain CryptoAPI program signing with the II provider, as applications
 * do: kernel32, advapi32 and crypt32 only, nothing of ours linked. It
 * opens the container "VT-RSA" by the provider's name, presents the PIN
 * as a provider parameter, reads the signature key's certificate, signs a
 * SHA-1 hash of its data and a SHA-256 value computed by the system's AES
 * provider, and makes a PKCS#7 signed message; then it signs a transaction
 * document with SHA-256 and, with the SM2 key of the container "VT-SM2",
 * data with SM3, both after the key's button was pressed; everything goes
 * to a folder for an independent verifier:
 *
 *   csp_sign_client.exe <folder> <pin>
 *
 * Files: data.bin, rsa_cert.der, rsa_sha1.sig, rsa_sha256.sig (signatures
 * big-endian, as OpenSSL takes them), rsa_sha1.p7s, tx.xml and
 * rsa_tx_sha256.sig (the document's signature), sm2_cert.der and
 * sm2_sm3.sig (DER r and s over data.bin). Exit code: the number
 * of failed steps. The first context stays open to the end: the provider's
 * library (and the PIN the token library cached) lives only while a
 * context does. */
#include <windows.h>
#include <wincrypt.h>

#include <stdio.h>
#include <string.h>

#define PROV_NAME "Halvoring Pelltor CSP V1 For QEV"
#define PROV_NAME_W L"Halvoring Pelltor CSP V1 For QEV"

static int g_failures = 0;
static char g_dir[MAX_PATH];

static void Fail(const char* step) {
    printf("FAIL %s: error 0x%08lx\n", step, (unsigned long)GetLastError());
    ++g_failures;
}

static int WriteOut(const char* name, const BYTE* data, DWORD len) {
    char path[MAX_PATH + 64];
    FILE* f;
    snprintf(path, sizeof path, "%s\\%s", g_dir, name);
    f = fopen(path, "wb");
    if (f == NULL || fwrite(data, 1, len, f) != len) {
        if (f != NULL) fclose(f);
        printf("FAIL write %s\n", name);
        ++g_failures;
        return 0;
    }
    fclose(f);
    printf("wrote %s (%lu bytes)\n", name, (unsigned long)len);
    return 1;
}

static void Reverse(BYTE* p, DWORD n) {
    DWORD i;
    for (i = 0; i < n / 2; ++i) {
        BYTE t = p[i];
        p[i] = p[n - 1 - i];
        p[n - 1 - i] = t;
    }
}

#define CALG_SM3_ID 0x800F

static const BYTE kData[] = "Payment order 42: 1000.00 to account 6222 0000 1111 2222, signed through CryptoAPI.";

/* Signs the hash with the signature key; writes the big-endian signature. */
static void SignAndWrite(HCRYPTHASH hash, const char* name, DWORD expected_len) {
    BYTE sig[512];
    DWORD len = 0;
    if (!CryptSignHashA(hash, AT_SIGNATURE, NULL, 0, NULL, &len)) {
        Fail("CryptSignHash size query");
        return;
    }
    if (len != expected_len) {
        printf("FAIL %s: size query answered %lu\n", name, (unsigned long)len);
        ++g_failures;
    }
    len = sizeof sig;
    if (!CryptSignHashA(hash, AT_SIGNATURE, NULL, 0, sig, &len)) {
        Fail("CryptSignHash");
        return;
    }
    Reverse(sig, len);
    WriteOut(name, sig, len);
}

static const BYTE kTransaction[] =
    "<?xml version=\"1.0\"?><R><H><M><c>Bank</c><v>QEV</v></M></H><D><TradeType>transfer</TradeType>"
    "<M><c>To</c><v>6222 0000 1111 2222</v></M><M><c>Amount</c><v>1000.00</v></M></D></R>";

/* A DER INTEGER of a 32-byte big-endian number; returns its length. */
static DWORD DerInteger(const BYTE* v, BYTE* out) {
    DWORD i = 0, n;
    while (i < 31 && v[i] == 0 && (v[i + 1] & 0x80) == 0) ++i;
    n = 32 - i;
    out[0] = 0x02;
    if (v[i] & 0x80) {
        out[1] = (BYTE)(n + 1);
        out[2] = 0;
        memcpy(out + 3, v + i, n);
        return n + 3;
    }
    out[1] = (BYTE)n;
    memcpy(out + 2, v + i, n);
    return n + 2;
}

/* The transaction document signed with SHA-256 by the RSA key after the
 * key's button. */
static void SignTransaction(HCRYPTPROV prov) {
    HCRYPTHASH hash = 0;
    WriteOut("tx.xml", kTransaction, sizeof kTransaction - 1);
    if (!CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash) ||
        !CryptHashData(hash, kTransaction, sizeof kTransaction - 1, 0)) {
        Fail("SHA-256 over the transaction document");
    } else {
        SignAndWrite(hash, "rsa_tx_sha256.sig", 128);
    }
    if (hash != 0) CryptDestroyHash(hash);
}

/* SM3 data signed by the SM2 key of "VT-SM2" after the key's button. */
static void SignSm3(const char* pin) {
    HCRYPTPROV sm2 = 0;
    HCRYPTKEY key = 0;
    HCRYPTHASH hash = 0;
    BYTE cert[4096], sig[64], der[80];
    DWORD cert_len = sizeof cert, len = sizeof sig, at;
    if (!CryptAcquireContextA(&sm2, "VT-SM2", PROV_NAME, PROV_RSA_FULL, 0)) {
        Fail("CryptAcquireContext VT-SM2");
        return;
    }
    if (!CryptSetProvParam(sm2, PP_SIGNATURE_PIN, (const BYTE*)pin, 0)) {
        Fail("CryptSetProvParam PP_SIGNATURE_PIN (VT-SM2)");
    }
    if (!CryptGetUserKey(sm2, AT_SIGNATURE, &key) || !CryptGetKeyParam(key, KP_CERTIFICATE, cert, &cert_len, 0)) {
        Fail("SM2 certificate");
    } else {
        WriteOut("sm2_cert.der", cert, cert_len);
    }
    if (!CryptCreateHash(sm2, CALG_SM3_ID, 0, 0, &hash) || !CryptHashData(hash, kData, sizeof kData - 1, 0)) {
        Fail("SM3 hash");
    } else if (!CryptSignHashA(hash, AT_SIGNATURE, NULL, 0, sig, &len) || len != 64) {
        Fail("CryptSignHash SM3");
    } else {
        /* r then s, each little-endian: back to big-endian, then DER. */
        Reverse(sig, 32);
        Reverse(sig + 32, 32);
        at = 2;
        at += DerInteger(sig, der + at);
        at += DerInteger(sig + 32, der + at);
        der[0] = 0x30;
        der[1] = (BYTE)(at - 2);
        WriteOut("sm2_sm3.sig", der, at);
    }
    if (hash != 0) CryptDestroyHash(hash);
    if (key != 0) CryptDestroyKey(key);
    CryptReleaseContext(sm2, 0);
}

int main(int argc, char** argv) {
    HCRYPTPROV prov = 0, aes = 0;
    HCRYPTKEY key = 0;
    HCRYPTHASH hash = 0;
    BYTE cert[4096], value[64];
    DWORD cert_len = sizeof cert, value_len = sizeof value;
    PCCERT_CONTEXT ctx = NULL;
    if (argc != 3) {
        printf("usage: csp_sign_client <folder> <pin>\n");
        return 100;
    }
    snprintf(g_dir, sizeof g_dir, "%s", argv[1]);
    CreateDirectoryA(g_dir, NULL);
    if (!CryptAcquireContextA(&prov, "VT-RSA", PROV_NAME, PROV_RSA_FULL, 0)) {
        Fail("CryptAcquireContext VT-RSA");
        return g_failures;
    }
    if (!CryptSetProvParam(prov, PP_SIGNATURE_PIN, (const BYTE*)argv[2], 0)) {
        Fail("CryptSetProvParam PP_SIGNATURE_PIN");
    }
    if (!CryptGetUserKey(prov, AT_SIGNATURE, &key)) {
        Fail("CryptGetUserKey AT_SIGNATURE");
    } else if (!CryptGetKeyParam(key, KP_CERTIFICATE, cert, &cert_len, 0)) {
        Fail("CryptGetKeyParam KP_CERTIFICATE");
        cert_len = 0;
    } else {
        WriteOut("rsa_cert.der", cert, cert_len);
    }
    WriteOut("data.bin", kData, sizeof kData - 1);

    /* SHA-1 over the data, hashed by the provider. */
    if (!CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash) || !CryptHashData(hash, kData, sizeof kData - 1, 0)) {
        Fail("SHA-1 hash");
    } else {
        SignAndWrite(hash, "rsa_sha1.sig", 128);
    }
    if (hash != 0) CryptDestroyHash(hash);
    hash = 0;

    /* SHA-256: the value comes from the system's AES provider and is given
     * to ours with HP_HASHVAL. */
    if (!CryptAcquireContextA(&aes, NULL, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, CRYPT_VERIFYCONTEXT) ||
        !CryptCreateHash(aes, CALG_SHA_256, 0, 0, &hash) || !CryptHashData(hash, kData, sizeof kData - 1, 0) ||
        !CryptGetHashParam(hash, HP_HASHVAL, value, &value_len, 0)) {
        Fail("SHA-256 by the AES provider");
        value_len = 0;
    }
    if (hash != 0) CryptDestroyHash(hash);
    hash = 0;
    if (value_len == 32) {
        if (!CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash) || !CryptSetHashParam(hash, HP_HASHVAL, value, 0)) {
            Fail("SHA-256 HP_HASHVAL");
        } else {
            SignAndWrite(hash, "rsa_sha256.sig", 128);
        }
        if (hash != 0) CryptDestroyHash(hash);
        hash = 0;
    }
    if (aes != 0) CryptReleaseContext(aes, 0);

    /* PKCS#7 with SHA-1: the certificate names our provider's key. */
    if (cert_len > 0) {
        ctx = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, cert, cert_len);
    }
    if (ctx == NULL) {
        Fail("CertCreateCertificateContext");
    } else {
        CRYPT_KEY_PROV_INFO info;
        CRYPT_SIGN_MESSAGE_PARA para;
        const BYTE* parts[1];
        DWORD part_len[1];
        BYTE msg[8192];
        DWORD msg_len = sizeof msg;
        memset(&info, 0, sizeof info);
        info.pwszContainerName = (LPWSTR)L"VT-RSA";
        info.pwszProvName = (LPWSTR)PROV_NAME_W;
        info.dwProvType = PROV_RSA_FULL;
        info.dwKeySpec = AT_SIGNATURE;
        memset(&para, 0, sizeof para);
        para.cbSize = sizeof para;
        para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
        para.pSigningCert = ctx;
        para.HashAlgorithm.pszObjId = (LPSTR)szOID_OIWSEC_sha1;
        para.cMsgCert = 1;
        para.rgpMsgCert = &ctx;
        parts[0] = kData;
        part_len[0] = sizeof kData - 1;
        if (!CertSetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) {
            Fail("CertSetCertificateContextProperty");
        } else if (!CryptSignMessage(&para, FALSE, 1, parts, part_len, msg, &msg_len)) {
            Fail("CryptSignMessage");
        } else {
            WriteOut("rsa_sha1.p7s", msg, msg_len);
        }
        CertFreeCertificateContext(ctx);
    }
    SignTransaction(prov);
    SignSm3(argv[2]);
    if (key != 0) CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    printf("%d failures\n", g_failures);
    return g_failures;
}
