// The enrolment tests' reading of requests on OpenSSL (see the header).
#include "tests/enrollment/pkcs10_check.h"

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <string.h>

namespace p10check {

namespace {

// One DER element inside [.., limit): its identifier byte, its whole bytes
// and its content.
struct Tlv {
    // id is the raw first byte, so 0x30 is SEQUENCE and 0xA0 a constructed [0]; -1 marks an
    // element not yet read. start points at that byte, so whole() keeps tag and length while
    // value() keeps only the content.
    int id = -1;
    const uint8_t* start = nullptr;
    const uint8_t* content = nullptr;
    long length = 0;
    const uint8_t* end() const { return content + length; }
    Bytes whole() const { return Bytes(start, end()); }
    Bytes value() const { return Bytes(content, end()); }
};

// Reads the element at *p (OpenSSL's parser) and moves *p past it.
bool Next(const uint8_t** p, const uint8_t* limit, Tlv* out) {
    // Example: at 02 01 00, id becomes 0x02, content starts at start + 2 with length 1, and *p
    // moves 3 bytes on. The result is false at or past limit, when OpenSSL sets its 0x80 error
    // bit, or when the element ends beyond limit.
    if (*p >= limit) return false;
    const unsigned char* q = *p;
    long len = 0;
    int tag = 0, cls = 0;
    int rc = ASN1_get_object(&q, &len, &tag, &cls, limit - *p);
    if (rc & 0x80) return false;
    // 0x21 is the constructed bit with the indefinite-length flag, which DER never uses.
    if (rc == 0x21) return false;  // indefinite length: not DER
    out->id = **p;
    out->start = *p;
    out->content = q;
    out->length = len;
    *p = q + len;
    return *p <= limit;
}

// The elements of a constructed element's content.
bool Children(const Tlv& t, std::vector<Tlv>* out) {
    // Empty content gives an empty list and true; one unreadable child fails the whole list.
    out->clear();
    const uint8_t* p = t.content;
    while (p < t.end()) {
        Tlv c;
        if (!Next(&p, t.end(), &c)) return false;
        out->push_back(c);
    }
    return true;
}

// Decodes again from start, because d2i_ASN1_OBJECT needs tag and length too. With the last
// argument 1 the text is always dotted digits. The result is empty for a non-OID or for text that
// would not fit the 128 bytes.
std::string OidText(const Tlv& t) {
    if (t.id != 0x06) return std::string();
    const unsigned char* p = t.start;
    ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &p, t.end() - t.start);
    if (!obj) return std::string();
    char buf[128];
    int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
    ASN1_OBJECT_free(obj);
    return n > 0 && n < static_cast<int>(sizeof buf) ? std::string(buf, n) : std::string();
}

// A DER NULL is exactly 05 00.
bool IsNull(const Tlv& t) { return t.id == 0x05 && t.length == 0; }

// why may be null; returning false lets callers write return Fail(...).
bool Fail(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
}

// The BIT STRING content is taken as the encoded point on the SM2 curve. The result is null on any
// failure, and the caller frees the key.
EVP_PKEY* Sm2KeyFromPoint(const Bytes& point) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* key = nullptr;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("SM2"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point.data()), point.size()),
        OSSL_PARAM_construct_end(),
    };
    if (!ctx || EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        key = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    return key;
}

}  // namespace

// Splits only at CR LF pairs, so a CR or LF left inside a piece is refused. A final CR LF yields
// an empty last line, which fails the line rule when lines is given. Example: 130 characters as
// 64, 64 and 2 give lengths {64, 64, 2}.
bool DecodeRequestText(const std::string& text, Bytes* der, std::vector<size_t>* lines, std::string* why) {
    std::string joined;
    std::vector<size_t> lengths;
    size_t start = 0;
    for (;;) {
        size_t at = text.find("\r\n", start);
        std::string line = text.substr(start, at == std::string::npos ? std::string::npos : at - start);
        if (line.find_first_of("\r\n") != std::string::npos) return Fail(why, "a lone CR or LF");
        lengths.push_back(line.size());
        joined += line;
        if (at == std::string::npos) break;
        start = at + 2;
    }
    if (lines) {
        for (size_t i = 0; i < lengths.size(); ++i) {
            bool last = i + 1 == lengths.size();
            if ((!last && lengths[i] != 64) || (last && (lengths[i] == 0 || lengths[i] > 64))) {
                return Fail(why, "line " + std::to_string(i) + " has " + std::to_string(lengths[i]) + " characters");
            }
        }
        *lines = lengths;
    }
    if (joined.size() % 4 != 0) return Fail(why, "base64 length not a multiple of 4");
    // EVP_DecodeBlock writes 3 bytes per 4 characters, counting padding as zero bytes; the extra 3
    // bytes are slack.
    Bytes out(joined.size() / 4 * 3 + 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(joined.data()),
                            static_cast<int>(joined.size()));
    if (n < 0) return Fail(why, "not base64");
    size_t pad = 0;
    // The length is a nonzero multiple of 4 here, so size() - 2 is in range. "QQ==" decodes to n =
    // 3, pad is 2 and one byte is kept. Empty text gives empty DER.
    if (!joined.empty() && joined.back() == '=') pad = joined[joined.size() - 2] == '=' ? 2 : 1;
    out.resize(static_cast<size_t>(n) - pad);
    *der = out;
    return true;
}

// out is reset first so a failure leaves no old fields. The Tlv pointers point into out->der, the
// copy kept in out, and every field is copied out as bytes or strings.
bool ParseRequest(const Bytes& der, Request* out, std::string* why) {
    *out = Request();
    out->der = der;
    const uint8_t* p = out->der.data();
    const uint8_t* limit = p + out->der.size();
    Tlv whole;
    // Bytes after the outer SEQUENCE are refused.
    if (!Next(&p, limit, &whole) || whole.id != 0x30 || p != limit) return Fail(why, "not one SEQUENCE");
    std::vector<Tlv> top;
    if (!Children(whole, &top) || top.size() != 3 || top[0].id != 0x30 || top[1].id != 0x30 || top[2].id != 0x03) {
        return Fail(why, "request is not { info, algorithm, BIT STRING }");
    }
    out->info = top[0].whole();

    std::vector<Tlv> info;
    if (!Children(top[0], &info) || info.size() < 3 || info.size() > 4) return Fail(why, "info elements");
    out->infoElements = static_cast<int>(info.size());
    // The version must be exactly INTEGER 0 in its shortest encoding.
    if (info[0].whole() != Bytes({0x02, 0x01, 0x00})) return Fail(why, "version is not INTEGER 0");
    if (info[1].id != 0x30) return Fail(why, "Name is not a SEQUENCE");
    std::vector<Tlv> rdns;
    if (!Children(info[1], &rdns)) return Fail(why, "Name elements");
    for (const Tlv& rdn : rdns) {
        std::vector<Tlv> set, pair;
        if (rdn.id != 0x31 || !Children(rdn, &set) || set.size() != 1 || set[0].id != 0x30 ||
            !Children(set[0], &pair) || pair.size() != 2 || pair[0].id != 0x06) {
            return Fail(why, "an RDN is not SET { SEQUENCE { OID, value } }");
        }
        // The value keeps its string tag and raw bytes unconverted; an OID that does not decode is
        // stored as "".
        out->subject.push_back({OidText(pair[0]), pair[1].id, std::string(pair[1].content, pair[1].end())});
    }

    std::vector<Tlv> spki, algorithm;
    if (info[2].id != 0x30 || !Children(info[2], &spki) || spki.size() != 2 || spki[0].id != 0x30 ||
        spki[1].id != 0x03 || !Children(spki[0], &algorithm) || algorithm.empty() || algorithm.size() > 2 ||
        algorithm[0].id != 0x06) {
        return Fail(why, "SubjectPublicKeyInfo");
    }
    out->keyOid = OidText(algorithm[0]);
    if (algorithm.size() == 2) {
        if (IsNull(algorithm[1])) out->keyAlgorithmHasNull = true;
        else if (algorithm[1].id == 0x06) out->keyParamsOid = OidText(algorithm[1]);
        else return Fail(why, "key parameters");
    }
    // The first BIT STRING content byte counts unused bits and must be 0; the key bytes follow it.
    if (spki[1].length < 1 || spki[1].content[0] != 0) return Fail(why, "key BIT STRING has unused bits");
    out->publicKey.assign(spki[1].content + 1, spki[1].end());

    // A fourth element exists only in the double form; its absence leaves hasAttributes false.
    if (info.size() == 4) {
        if (info[3].id != 0xA0) return Fail(why, "fourth info element is not A0");
        out->hasAttributes = true;
        std::vector<Tlv> attributes;
        if (!Children(info[3], &attributes)) return Fail(why, "attributes");
        for (const Tlv& a : attributes) {
            std::vector<Tlv> pair;
            if (a.id != 0x30 || !Children(a, &pair) || pair.size() != 2 || pair[0].id != 0x06) {
                return Fail(why, "an attribute is not SEQUENCE { OID, value }");
            }
            std::string oid = OidText(pair[0]);
            // Each attribute's value is read straight after its OID, with no SET around it. Any
            // OID other than these two fails the parse.
            if (oid == "1.2.840.113549.1.9.7") {
                out->challengeTag = pair[1].id;
                out->challengePassword.assign(pair[1].content, pair[1].end());
            } else if (oid == "1.2.840.113549.1.9.63") {
                std::vector<Tlv> inner;
                const uint8_t* q = pair[1].content;
                Tlv seq;
                // The OCTET STRING must wrap exactly one SEQUENCE of INTEGER 1 and an OCTET
                // STRING, with nothing after it.
                if (pair[1].id != 0x04 || !Next(&q, pair[1].end(), &seq) || q != pair[1].end() || seq.id != 0x30 ||
                    !Children(seq, &inner) || inner.size() != 2 || inner[0].whole() != Bytes({0x02, 0x01, 0x01}) ||
                    inner[1].id != 0x04) {
                    return Fail(why, "exchange key attribute");
                }
                out->exchangeKey = inner[1].value();
            } else {
                return Fail(why, "unexpected attribute " + oid);
            }
        }
    }

    std::vector<Tlv> sigAlg;
    if (!Children(top[1], &sigAlg) || sigAlg.empty() || sigAlg.size() > 2 || sigAlg[0].id != 0x06) {
        return Fail(why, "signature algorithm");
    }
    out->signatureOid = OidText(sigAlg[0]);
    // A second element that is not NULL is accepted and only leaves the flag false.
    out->signatureAlgorithmHasNull = sigAlg.size() == 2 && IsNull(sigAlg[1]);
    if (top[2].length < 1 || top[2].content[0] != 0) return Fail(why, "signature BIT STRING");
    out->signature.assign(top[2].content + 1, top[2].end());
    return true;
}

bool VerifyRequestSignature(const Request& r, std::string* why) {
    const EVP_MD* md = nullptr;
    EVP_PKEY* key = nullptr;
    bool sm2 = false;
    // The digest comes from the OID: sha1WithRSAEncryption, md5WithRSAEncryption, or SM2 with SM3.
    // Any other OID fails before a key is loaded.
    if (r.signatureOid == "1.2.840.113549.1.1.5") md = EVP_sha1();
    else if (r.signatureOid == "1.2.840.113549.1.1.4") md = EVP_md5();
    else if (r.signatureOid == "1.2.156.10197.1.501") md = EVP_sm3(), sm2 = true;
    else return Fail(why, "signature OID " + r.signatureOid);
    if (sm2) {
        key = Sm2KeyFromPoint(r.publicKey);
    } else {
        const unsigned char* p = r.publicKey.data();
        // For RSA the BIT STRING content is read as a PKCS#1 RSAPublicKey.
        key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(r.publicKey.size()));
    }
    if (!key) return Fail(why, "the request's key does not load");
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = ctx && pctx;
    // The id is set on pctx and then handed to the MD context, so DigestVerifyInit uses that pctx
    // and the id enters the SM2 Z value. The MD context does not own pctx, which is why it is
    // freed separately.
    if (ok && sm2) {
        ok = EVP_PKEY_CTX_set1_id(pctx, kSm2DefaultId, strlen(kSm2DefaultId)) == 1;
        EVP_MD_CTX_set_pkey_ctx(ctx, pctx);
    }
    // The signature covers r.info exactly as encoded, tag and length included.
    ok = ok && EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx, r.signature.data(), r.signature.size(), r.info.data(), r.info.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_CTX_free(pctx);
    EVP_PKEY_free(key);
    // Returns true, or false with the reason written.
    return ok || Fail(why, "the signature does not verify");
}

bool OpenSslVerifiesRequest(const Bytes& der, std::string* why) {
    const unsigned char* p = der.data();
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
    if (!req) return Fail(why, "d2i_X509_REQ refuses the request");
    bool ok = true;
    // The key belongs to req, so only req is freed.
    EVP_PKEY* key = X509_REQ_get0_pubkey(req);
    if (!key) ok = Fail(why, "no public key");
    if (ok && EVP_PKEY_is_a(key, "SM2")) {
        ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>(kSm2DefaultId),
                              static_cast<int>(strlen(kSm2DefaultId)));
        // req takes ownership of id; without it SM2 verification would not use the default id.
        X509_REQ_set0_distinguishing_id(req, id);
    }
    if (ok && X509_REQ_verify(req, key) != 1) ok = Fail(why, "X509_REQ_verify refuses the signature");
    X509_REQ_free(req);
    return ok;
}

}  // namespace p10check
