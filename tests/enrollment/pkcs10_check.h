// The enrolment tests' independent reading of the plug-in's requests, on
// OpenSSL (libcrypto linked into the Windows test programs): the base64
// text back to DER, the request sliced element by element with OpenSSL's
// own DER parser, the signature checked over the exact
// CertificationRequestInfo bytes with the key of the request, and the
// whole request loaded the way `openssl req -verify` loads it.
#ifndef TESTS_ENROLLMENT_PKCS10_CHECK_H
#define TESTS_ENROLLMENT_PKCS10_CHECK_H

#include <stdint.h>

#include <string>
#include <vector>

namespace p10check {

typedef std::vector<uint8_t> Bytes;

// The default SM2 signer id the II provider's cards hash into Z.
constexpr char kSm2DefaultId[] = "1234567812345678";

struct Rdn {
    std::string oid;    // dotted
    int tag;            // 0x0C UTF8String, 0x13 PrintableString, 0x16 IA5String, ...
    std::string value;  // the string's bytes
};

struct Request {
    Bytes der;                       // the whole request
    Bytes info;                      // the CertificationRequestInfo element, tag and length included
    int infoElements = 0;            // 3 single, 4 double
    std::vector<Rdn> subject;        // in encoded order (the first is the DN text's last)
    std::string keyOid;              // SPKI algorithm
    std::string keyParamsOid;        // "" when none
    bool keyAlgorithmHasNull = false;
    Bytes publicKey;                 // SPKI BIT STRING content after its unused-bits byte
    bool hasAttributes = false;      // an A0 element
    int challengeTag = 0;            // the challenge password's string tag
    std::string challengePassword;
    Bytes exchangeKey;               // attribute .63: OCTET STRING { 30 { INTEGER 1, OCTET STRING this } }
    std::string signatureOid;
    bool signatureAlgorithmHasNull = false;
    Bytes signature;                 // BIT STRING content after its unused-bits byte
};

// The text as the plug-in gives it: checks the line rule (lines of 64
// joined by CR LF, the last one shorter or equal, no final CR LF) when
// lines is not null (then the line lengths), and decodes it.
bool DecodeRequestText(const std::string& text, Bytes* der, std::vector<size_t>* lines, std::string* why);

// Slices der (also the short attribute form of double requests). False
// with the reason when any element is not what a request holds.
bool ParseRequest(const Bytes& der, Request* out, std::string* why);

// The signature over r.info with the request's own key: RSA with SHA-1
// or MD5 as the signature OID says; SM2 with SM3 and the default id.
bool VerifyRequestSignature(const Request& r, std::string* why);

// What `openssl req -verify` does: d2i_X509_REQ and X509_REQ_verify (SM2
// with the default id as distinguishing id). OpenSSL refuses the short
// attribute form, so this is for single requests.
bool OpenSslVerifiesRequest(const Bytes& der, std::string* why);

}  // namespace p10check

#endif
