// Independent checks of the signing plug-in's signed data, for Windows test
// programs under Wine:
// - OpenSslCmsVerify: `openssl cms -verify` (the Unix program, started
//   through /bin/sh) over the DER and, for a detached signature, the
//   content, with the test PKI's root as the only trust anchor;
// - CryptoApiVerify: Wine's CryptVerifyMessageSignature (attached) or
//   CryptVerifyDetachedMessageSignature (detached);
// - Sm2SignedDataCheck: a reading of the SM2 SignedData with OpenSSL's
//   parser (shape, object identifiers, issuerAndSerialNumber against the
//   embedded certificate, minimal r and s) and OpenSSL's SM2 verification
//   with SM3 and the default id "1234567812345678" over the content.
// Each answers "" when the signature passes, else what failed.
// Include <windows.h> and <wincrypt.h> before OpenSSL (wincrypt's
// X509_NAME), as this header does.
#ifndef TESTS_SIGNING_SIGNATURE_CHECK_H
#define TESTS_SIGNING_SIGNATURE_CHECK_H

#include <stdio.h>
#include <string.h>
#include <windows.h>
#include <wincrypt.h>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "tests/enrollment/test_ca_run.h"
#include "tests/oslayer/win_test_util.h"

namespace sigcheck {

typedef std::vector<uint8_t> Bytes;

inline bool WriteBytes(const std::string& path, const Bytes& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

inline Bytes ReadBytes(const std::string& path) {
    Bytes out;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    uint8_t chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
    fclose(f);
    return out;
}

// Runs a /bin/sh command line (Unix paths, no double quotes) and waits for
// it, at most about 60 s: Wine cannot wait on a Unix child, so the shell
// appends "exit N" to the output file, which is polled. The exit code (-1:
// did not start or end) and the output in *output.
inline int RunShell(const std::string& command, const std::string& outputFile, std::string* output) {
    const std::string out = testca::UnixPath(outputFile);
    output->clear();
    if (out.empty()) {
        *output = "no Unix path for " + outputFile;
        return -1;
    }
    DeleteFileA(outputFile.c_str());
    const std::string line = "/bin/sh -c \"" + command + " >'" + out + "' 2>&1; echo exit $? >>'" + out + "'\"";
    std::vector<char> buffer(line.begin(), line.end());
    buffer.push_back(0);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        *output = "CreateProcessA failed: " + std::to_string(GetLastError());
        return -1;
    }
    // Wine starts a Unix program without a process handle and may leave
    // an unrelated value in the thread handle: closing it could close one
    // of this process's handles.
    if (pi.hProcess != nullptr) {
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    for (DWORD start = GetTickCount(); GetTickCount() - start < 60000; Sleep(50)) {
        Bytes b = ReadBytes(outputFile);
        std::string text(b.begin(), b.end());
        size_t at = text.rfind("exit ");
        if (at == std::string::npos || (at != 0 && text[at - 1] != '\n') || text.empty() || text.back() != '\n') {
            continue;
        }
        *output = text.substr(0, at);
        return atoi(text.c_str() + at + 5);
    }
    *output = "the command did not end within 60 s";
    return -1;
}

// `openssl cms -verify -inform DER -binary [-content FILE] -CAfile
// chain.pem` (the test PKI's root and intermediate), the files written
// under the program's temporary folder with the name base.
inline std::string OpenSslCmsVerify(const Bytes& der, const Bytes* detachedContent, const std::string& base) {
    const std::string derFile = wintest::TempPath(base + ".p7");
    const std::string contentFile = wintest::TempPath(base + ".content");
    const std::string outFile = wintest::TempPath(base + ".verify.txt");
    if (!WriteBytes(derFile, der) || (detachedContent != nullptr && !WriteBytes(contentFile, *detachedContent))) {
        return "cannot write " + derFile;
    }
    const std::string pki = testca::PkiDir();
    // openssl cms builds the chain from the message's certificates and the
    // trust store only, so the store is the root with its intermediate.
    std::string command = "openssl cms -verify -inform DER -binary -in '" + testca::UnixPath(derFile) +
                          "' -CAfile '" + testca::UnixPath(pki + "chain.pem") + "' -out /dev/null";
    if (detachedContent != nullptr) command += " -content '" + testca::UnixPath(contentFile) + "'";
    std::string output;
    const int code = RunShell(command, outFile, &output);
    for (const std::string& f : {derFile, contentFile, outFile}) DeleteFileA(f.c_str());
    return code == 0 ? "" : "openssl cms -verify exit " + std::to_string(code) + ": " + output;
}

// Wine's verification of the signed data (signature and signer
// certificate from the message; no chain). For a detached signature the
// content is handed in as the one detached piece.
inline std::string CryptoApiVerify(const Bytes& der, const Bytes* detachedContent) {
    CRYPT_VERIFY_MESSAGE_PARA para = {};
    para.cbSize = sizeof para;
    para.dwMsgAndCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    PCCERT_CONTEXT signer = nullptr;
    BOOL ok;
    Bytes decoded;
    if (detachedContent != nullptr) {
        const BYTE* pieces[] = {detachedContent->data()};
        DWORD sizes[] = {static_cast<DWORD>(detachedContent->size())};
        ok = CryptVerifyDetachedMessageSignature(&para, 0, der.data(), static_cast<DWORD>(der.size()), 1, pieces,
                                                 sizes, &signer);
    } else {
        DWORD size = 0;
        ok = CryptVerifyMessageSignature(&para, 0, der.data(), static_cast<DWORD>(der.size()), nullptr, &size,
                                         &signer);
        if (ok && signer != nullptr) {
            CertFreeCertificateContext(signer);
            signer = nullptr;
        }
        if (ok) {
            decoded.resize(size);
            ok = CryptVerifyMessageSignature(&para, 0, der.data(), static_cast<DWORD>(der.size()), decoded.data(),
                                             &size, &signer);
            decoded.resize(size);
        }
    }
    const DWORD error = GetLastError();
    if (signer != nullptr) CertFreeCertificateContext(signer);
    if (!ok) {
        char text[64];
        snprintf(text, sizeof text, "CryptoAPI verification failed: 0x%08lx", static_cast<unsigned long>(error));
        return text;
    }
    return "";
}

// The DER of the pieces of a SignedData ContentInfo (RSA or SM2), as
// encoded: the outer content type, the SignedData's five elements and the
// SignerInfo's five. False when the shape is not that.
struct SignedDataPieces {
    Bytes contentType, version, digestAlgorithms, contentInfo, certificates;
    Bytes signerVersion, issuerAndSerial, digestAlgorithm, signatureAlgorithm, encryptedDigest;
};
inline ASN1_SEQUENCE_ANY* Elements(const uint8_t* tlv, long length);
inline Bytes ElementDer(const ASN1_TYPE* t);
inline bool SplitSignedData(const Bytes& der, SignedDataPieces* out) {
    const unsigned char* p = der.data();
    ASN1_SEQUENCE_ANY* outer = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
    ASN1_SEQUENCE_ANY *wrapper = nullptr, *sd = nullptr, *infos = nullptr, *signer = nullptr;
    bool ok = outer != nullptr && p == der.data() + der.size() && sk_ASN1_TYPE_num(outer) == 2 &&
              sk_ASN1_TYPE_value(outer, 1)->type == V_ASN1_OTHER;
    if (ok) {
        out->contentType = ElementDer(sk_ASN1_TYPE_value(outer, 0));
        const ASN1_STRING* e = sk_ASN1_TYPE_value(outer, 1)->value.asn1_string;
        wrapper = e->data[0] == 0xA0 ? Elements(e->data, e->length) : nullptr;
        ok = wrapper != nullptr && sk_ASN1_TYPE_num(wrapper) == 1 &&
             sk_ASN1_TYPE_value(wrapper, 0)->type == V_ASN1_SEQUENCE;
    }
    if (ok) {
        const ASN1_STRING* e = sk_ASN1_TYPE_value(wrapper, 0)->value.sequence;
        sd = Elements(e->data, e->length);
        ok = sd != nullptr && sk_ASN1_TYPE_num(sd) == 5 && sk_ASN1_TYPE_value(sd, 4)->type == V_ASN1_SET;
    }
    if (ok) {
        Bytes* pieces[] = {&out->version, &out->digestAlgorithms, &out->contentInfo, &out->certificates};
        for (int i = 0; i < 4; ++i) *pieces[i] = ElementDer(sk_ASN1_TYPE_value(sd, i));
        const ASN1_STRING* e = sk_ASN1_TYPE_value(sd, 4)->value.set;
        infos = Elements(e->data, e->length);
        ok = infos != nullptr && sk_ASN1_TYPE_num(infos) == 1 && sk_ASN1_TYPE_value(infos, 0)->type == V_ASN1_SEQUENCE;
    }
    if (ok) {
        const ASN1_STRING* e = sk_ASN1_TYPE_value(infos, 0)->value.sequence;
        signer = Elements(e->data, e->length);
        ok = signer != nullptr && sk_ASN1_TYPE_num(signer) == 5;
    }
    if (ok) {
        Bytes* pieces[] = {&out->signerVersion, &out->issuerAndSerial, &out->digestAlgorithm,
                           &out->signatureAlgorithm, &out->encryptedDigest};
        for (int i = 0; i < 5; ++i) *pieces[i] = ElementDer(sk_ASN1_TYPE_value(signer, i));
    }
    for (ASN1_SEQUENCE_ANY* s : {outer, wrapper, sd, infos, signer}) {
        if (s != nullptr) sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free);
    }
    return ok;
}

// Base64 text (standard alphabet, "=" padding) to bytes; empty when the
// text is not that.
inline Bytes FromBase64(const std::string& text) {
    if (text.empty() || text.size() % 4 != 0) return {};
    Bytes out(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return {};
    size_t pad = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// What the SM2 check found besides the verdict.
struct Sm2Reading {
    Bytes content;    // the attached content (empty when detached)
    bool attached = false;
    Bytes r, s;       // the INTEGER contents as encoded
};

// The text of an OBJECT IDENTIFIER ASN1_TYPE; "" when it is none.
inline std::string OidText(const ASN1_TYPE* t) {
    if (t == nullptr || t->type != V_ASN1_OBJECT) return "";
    char text[128];
    int n = OBJ_obj2txt(text, sizeof text, t->value.object, 1);
    return n > 0 && n < static_cast<int>(sizeof text) ? std::string(text) : "";
}

// The elements of one constructed TLV (OpenSSL keeps a SEQUENCE, a SET or
// a context-tagged element with its header), read as the body of a
// SEQUENCE; null when they do not parse or bytes are left over.
inline ASN1_SEQUENCE_ANY* Elements(const uint8_t* tlv, long length) {
    if (length < 2) return nullptr;
    Bytes copy(tlv, tlv + length);
    copy[0] = 0x30;
    const unsigned char* p = copy.data();
    ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, length);
    if (seq != nullptr && p != copy.data() + length) {
        sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
        return nullptr;
    }
    return seq;
}

// The DER of one element as it was in the input.
inline Bytes ElementDer(const ASN1_TYPE* t) {
    int n = i2d_ASN1_TYPE(t, nullptr);
    Bytes out(n > 0 ? static_cast<size_t>(n) : 0);
    unsigned char* p = out.data();
    if (n > 0) i2d_ASN1_TYPE(t, &p);
    return out;
}

// An AlgorithmIdentifier { oid, NULL } with exactly that OID.
inline bool IsAlgorithm(const ASN1_TYPE* t, const char* oid) {
    if (t == nullptr || t->type != V_ASN1_SEQUENCE) return false;
    ASN1_SEQUENCE_ANY* seq = Elements(t->value.sequence->data, t->value.sequence->length);
    bool ok = seq != nullptr && sk_ASN1_TYPE_num(seq) == 2 && OidText(sk_ASN1_TYPE_value(seq, 0)) == oid &&
              sk_ASN1_TYPE_value(seq, 1)->type == V_ASN1_NULL;
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return ok;
}

// Minimal DER INTEGER content of a non-negative number.
inline bool MinimalPositive(const Bytes& v) {
    if (v.empty() || (v[0] & 0x80) != 0) return false;
    return v.size() == 1 || v[0] != 0 || (v[1] & 0x80) != 0;
}

// The whole SM2 check. detachedContent: the signed bytes for a detached
// signature, null for an attached one (whose content is then verified).
inline std::string Sm2SignedDataCheck(const Bytes& der, const Bytes* detachedContent, Sm2Reading* reading = nullptr) {
    Sm2Reading local;
    Sm2Reading& found = reading != nullptr ? *reading : local;
    std::vector<ASN1_SEQUENCE_ANY*> owned;
    auto own = [&owned](ASN1_SEQUENCE_ANY* s) {
        if (s != nullptr) owned.push_back(s);
        return s;
    };
    X509* cert = nullptr;
    std::string why;
    auto fail = [&why](const std::string& what) {
        if (why.empty()) why = what;
        return false;
    };
    [&]() -> bool {
        const unsigned char* p = der.data();
        ASN1_SEQUENCE_ANY* outer = own(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size())));
        if (outer == nullptr || p != der.data() + der.size() || sk_ASN1_TYPE_num(outer) != 2) {
            return fail("ContentInfo is no SEQUENCE of two, or bytes follow it");
        }
        if (OidText(sk_ASN1_TYPE_value(outer, 0)) != "1.2.156.10197.6.1.4.2.2") return fail("outer content type");
        // [0] EXPLICIT arrives as an "other" type with its raw bytes.
        const ASN1_TYPE* explicit0 = sk_ASN1_TYPE_value(outer, 1);
        if (explicit0->type != V_ASN1_OTHER || explicit0->value.asn1_string->length < 2 ||
            explicit0->value.asn1_string->data[0] != 0xA0) {
            return fail("no [0] EXPLICIT SignedData");
        }
        ASN1_SEQUENCE_ANY* wrapper =
            own(Elements(explicit0->value.asn1_string->data, explicit0->value.asn1_string->length));
        if (wrapper == nullptr || sk_ASN1_TYPE_num(wrapper) != 1 ||
            sk_ASN1_TYPE_value(wrapper, 0)->type != V_ASN1_SEQUENCE) {
            return fail("[0] holds no single SEQUENCE");
        }
        const ASN1_STRING* sd = sk_ASN1_TYPE_value(wrapper, 0)->value.sequence;
        ASN1_SEQUENCE_ANY* signedData = own(Elements(sd->data, sd->length));
        if (signedData == nullptr || sk_ASN1_TYPE_num(signedData) != 5) return fail("SignedData is no SEQUENCE of 5");
        const ASN1_TYPE* version = sk_ASN1_TYPE_value(signedData, 0);
        if (version->type != V_ASN1_INTEGER || ASN1_INTEGER_get(version->value.integer) != 1) {
            return fail("SignedData version");
        }
        // digestAlgorithms: a SET of one SM3 AlgorithmIdentifier with NULL.
        const ASN1_TYPE* digests = sk_ASN1_TYPE_value(signedData, 1);
        if (digests->type != V_ASN1_SET) return fail("digestAlgorithms is no SET");
        ASN1_SEQUENCE_ANY* digestSet = own(Elements(digests->value.set->data, digests->value.set->length));
        if (digestSet == nullptr || sk_ASN1_TYPE_num(digestSet) != 1 ||
            !IsAlgorithm(sk_ASN1_TYPE_value(digestSet, 0), "1.2.156.10197.1.401")) {
            return fail("digestAlgorithms is not { SM3, NULL }");
        }
        // contentInfo: the SM2 data type, [0] EXPLICIT OCTET STRING when attached.
        const ASN1_TYPE* ci = sk_ASN1_TYPE_value(signedData, 2);
        if (ci->type != V_ASN1_SEQUENCE) return fail("contentInfo is no SEQUENCE");
        ASN1_SEQUENCE_ANY* content = own(Elements(ci->value.sequence->data, ci->value.sequence->length));
        const int contentItems = content != nullptr ? sk_ASN1_TYPE_num(content) : 0;
        if (contentItems < 1 || contentItems > 2 ||
            OidText(sk_ASN1_TYPE_value(content, 0)) != "1.2.156.10197.6.1.4.2.1") {
            return fail("inner content type");
        }
        found.attached = contentItems == 2;
        if (found.attached) {
            const ASN1_TYPE* e = sk_ASN1_TYPE_value(content, 1);
            if (e->type != V_ASN1_OTHER || e->value.asn1_string->data[0] != 0xA0) return fail("content is no [0]");
            ASN1_SEQUENCE_ANY* octets = own(Elements(e->value.asn1_string->data, e->value.asn1_string->length));
            if (octets == nullptr || sk_ASN1_TYPE_num(octets) != 1 ||
                sk_ASN1_TYPE_value(octets, 0)->type != V_ASN1_OCTET_STRING) {
                return fail("[0] holds no OCTET STRING");
            }
            const ASN1_OCTET_STRING* o = sk_ASN1_TYPE_value(octets, 0)->value.octet_string;
            found.content.assign(o->data, o->data + o->length);
        }
        if (found.attached == (detachedContent != nullptr)) {
            return fail(found.attached ? "content attached to a detached signature" : "content missing");
        }
        // certificates [0] IMPLICIT with one certificate.
        const ASN1_TYPE* certs = sk_ASN1_TYPE_value(signedData, 3);
        if (certs->type != V_ASN1_OTHER || certs->value.asn1_string->data[0] != 0xA0) {
            return fail("certificates is no [0]");
        }
        ASN1_SEQUENCE_ANY* certList = own(Elements(certs->value.asn1_string->data, certs->value.asn1_string->length));
        if (certList == nullptr || sk_ASN1_TYPE_num(certList) != 1) return fail("not exactly one certificate");
        const Bytes certDer = ElementDer(sk_ASN1_TYPE_value(certList, 0));
        const unsigned char* cp = certDer.data();
        cert = d2i_X509(nullptr, &cp, static_cast<long>(certDer.size()));
        if (cert == nullptr) return fail("the certificate does not parse");
        // signerInfos: one SignerInfo of six elements.
        const ASN1_TYPE* infos = sk_ASN1_TYPE_value(signedData, 4);
        if (infos->type != V_ASN1_SET) return fail("signerInfos is no SET");
        ASN1_SEQUENCE_ANY* infoSet = own(Elements(infos->value.set->data, infos->value.set->length));
        if (infoSet == nullptr || sk_ASN1_TYPE_num(infoSet) != 1 ||
            sk_ASN1_TYPE_value(infoSet, 0)->type != V_ASN1_SEQUENCE) {
            return fail("signerInfos holds no single SEQUENCE");
        }
        const ASN1_STRING* si = sk_ASN1_TYPE_value(infoSet, 0)->value.sequence;
        ASN1_SEQUENCE_ANY* signer = own(Elements(si->data, si->length));
        if (signer == nullptr || sk_ASN1_TYPE_num(signer) != 5) return fail("SignerInfo is no SEQUENCE of 5");
        const ASN1_TYPE* sv = sk_ASN1_TYPE_value(signer, 0);
        if (sv->type != V_ASN1_INTEGER || ASN1_INTEGER_get(sv->value.integer) != 1) return fail("SignerInfo version");
        // issuerAndSerialNumber: the certificate's issuer Name bytes and serial.
        const ASN1_TYPE* ias = sk_ASN1_TYPE_value(signer, 1);
        if (ias->type != V_ASN1_SEQUENCE) return fail("issuerAndSerialNumber is no SEQUENCE");
        ASN1_SEQUENCE_ANY* iasItems = own(Elements(ias->value.sequence->data, ias->value.sequence->length));
        if (iasItems == nullptr || sk_ASN1_TYPE_num(iasItems) != 2 ||
            sk_ASN1_TYPE_value(iasItems, 1)->type != V_ASN1_INTEGER) {
            return fail("issuerAndSerialNumber is not { Name, INTEGER }");
        }
        const Bytes issuerDer = ElementDer(sk_ASN1_TYPE_value(iasItems, 0));
        unsigned char* nameDer = nullptr;
        const int nameLength = i2d_X509_NAME(X509_get_issuer_name(cert), &nameDer);
        const bool sameIssuer = nameLength > 0 && Bytes(nameDer, nameDer + nameLength) == issuerDer;
        OPENSSL_free(nameDer);
        if (!sameIssuer) return fail("issuer differs from the certificate's");
        if (ASN1_INTEGER_cmp(sk_ASN1_TYPE_value(iasItems, 1)->value.integer, X509_get0_serialNumber(cert)) != 0) {
            return fail("serial number differs from the certificate's");
        }
        if (!IsAlgorithm(sk_ASN1_TYPE_value(signer, 2), "1.2.156.10197.1.401")) return fail("digestAlgorithm");
        if (!IsAlgorithm(sk_ASN1_TYPE_value(signer, 3), "1.2.156.10197.1.301.1")) {
            return fail("digestEncryptionAlgorithm");
        }
        // encryptedDigest: OCTET STRING { SEQUENCE { INTEGER r, INTEGER s } }.
        const ASN1_TYPE* ed = sk_ASN1_TYPE_value(signer, 4);
        if (ed->type != V_ASN1_OCTET_STRING) return fail("encryptedDigest is no OCTET STRING");
        const Bytes sigDer(ed->value.octet_string->data, ed->value.octet_string->data + ed->value.octet_string->length);
        const unsigned char* sp = sigDer.data();
        ASN1_SEQUENCE_ANY* rs = own(d2i_ASN1_SEQUENCE_ANY(nullptr, &sp, static_cast<long>(sigDer.size())));
        if (rs == nullptr || sp != sigDer.data() + sigDer.size() || sk_ASN1_TYPE_num(rs) != 2) {
            return fail("encryptedDigest holds no SEQUENCE of two");
        }
        // OpenSSL's INTEGER parse drops the encoding, so r and s are read
        // from the bytes: 30 L 02 Lr r 02 Ls s (lengths below 128 here).
        if (sigDer.size() < 8 || sigDer[1] != sigDer.size() - 2 || sigDer[2] != 0x02 ||
            static_cast<size_t>(4 + sigDer[3]) + 2 > sigDer.size()) {
            return fail("r and s layout");
        }
        found.r.assign(sigDer.begin() + 4, sigDer.begin() + 4 + sigDer[3]);
        const size_t sAt = 4 + sigDer[3];
        if (sigDer[sAt] != 0x02 || sAt + 2 + sigDer[sAt + 1] != sigDer.size()) return fail("s layout");
        found.s.assign(sigDer.begin() + sAt + 2, sigDer.end());
        if (!MinimalPositive(found.r) || !MinimalPositive(found.s) || found.r.size() > 33 || found.s.size() > 33) {
            return fail("r or s is not a minimal positive INTEGER");
        }
        // OpenSSL's SM2 over the content, SM3 and the default id.
        const Bytes& message = found.attached ? found.content : *detachedContent;
        EVP_PKEY* key = X509_get0_pubkey(cert);
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = key != nullptr ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
        bool ok = md != nullptr && pctx != nullptr && EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16) == 1;
        if (ok) EVP_MD_CTX_set_pkey_ctx(md, pctx);
        ok = ok && EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key) == 1 &&
             EVP_DigestVerify(md, sigDer.data(), sigDer.size(), message.data(), message.size()) == 1;
        EVP_MD_CTX_free(md);
        EVP_PKEY_CTX_free(pctx);
        return ok || fail("OpenSSL's SM2 verification refuses the signature");
    }();
    for (ASN1_SEQUENCE_ANY* s : owned) sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free);
    X509_free(cert);
    return why;
}

}  // namespace sigcheck

#endif
