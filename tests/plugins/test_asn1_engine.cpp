// The plug-ins' BER/DER reader: edge and hostile inputs (each in a heap
// block of exactly its size, so the sanitizers see any read past it), the
// node limit, a differential against OpenSSL's ASN1_get_object over
// certificates, keys, a request and PKCS#7 (DER and streamed BER), every
// truncation of those refused, and RSA private keys against OpenSSL's
// fields.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugins/framework/asn1_engine.h"
#include "tests/pki/test_pki.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads only the characters 0-9 and A-F, skipping everything else, spaces and lower-case letters
// alike, and pairs digits high nibble first: "30 0A" gives {0x30, 0x0A}. An odd last digit is
// dropped.
Bytes FromHex(const std::string& text) {
    Bytes out;
    int hi = -1;
    for (char c : text) {
        int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (v < 0) {
            continue;
        }
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

// A copy in a block of exactly its size.
struct Exact {
    // The block is allocated at exactly b.size() bytes, so any read at data[size] lands outside
    // the heap allocation. The size is narrowed to uint32_t because the decoder functions take a
    // 32-bit length.
    explicit Exact(const Bytes& b) : size(static_cast<uint32_t>(b.size())), data(new uint8_t[b.size()]) {
        std::copy(b.begin(), b.end(), data.get());
    }
    uint32_t size;
    std::unique_ptr<uint8_t[]> data;
};

// The Exact copy is destroyed when this returns, so the tree's buffer pointer would dangle. It is
// cleared, because the tree is only compared by its shape. A tree can come back even with a
// failing rc, holding the nodes read before the failure.
uint32_t Decode(const Bytes& in, std::unique_ptr<ASN1Node>* tree) {
    Exact e(in);
    uint32_t rc = DecodeASN1Memory(e.size, tree, e.data.get());
    if (*tree) {
        (*tree)->buffer = nullptr;  // the block is gone; shapes need no bytes
    }
    return rc;
}

// Unfinished indefinite nodes keep kAsn1IndefiniteLength in both valueLength and totalSize, so
// they print as "30:2:inf:inf".
std::string Num(uint32_t v) { return v == kAsn1IndefiniteLength ? "inf" : std::to_string(v); }

// "tag:valueStart:valueLength:totalSize{children}", tag in hex.
std::string Shape(const ASN1Node* n) {
    // A null tree gives "", which is the shape every first-header failure expects. For "30 03 02
    // 01 05" the root's value starts at 2 and is 3 long, 5 bytes in all, and its INTEGER starts at
    // 4, giving "30:2:3:5{02:4:1:3}". Each child's parent pointer is checked along the way.
    if (n == nullptr) {
        return "";
    }
    char tag[3];
    snprintf(tag, sizeof(tag), "%02X", n->tag);
    std::string s = std::string(tag) + ":" + std::to_string(n->valueStart) + ":" + Num(n->valueLength) + ":" +
                    Num(n->totalSize);
    if (!n->children.empty()) {
        s += "{";
        for (size_t i = 0; i < n->children.size(); i++) {
            s += (i ? " " : "") + Shape(n->children[i].get());
            EXPECT_EQ(n, n->children[i]->parent);
        }
        s += "}";
    }
    return s;
}

struct EdgeCase {
    const char* what;
    const char* hex;
    uint32_t rc;
    const char* shape;  // the tree, partial after a nested failure
};

// For an indefinite node the engine counts the end-of-contents inside valueLength. For "30 80 02
// 01 05 00 00" that is the 3-byte child plus 00 00, so 5, and the totalSize is 2 + 5 = 7. Failing
// cases keep the tree built up to the failure.
const EdgeCase kEdgeCases[] = {
    {"one INTEGER in a SEQUENCE", "30 03 02 01 05", kAsn1Ok, "30:2:3:5{02:4:1:3}"},
    {"indefinite SEQUENCE", "30 80 02 01 05 00 00", kAsn1Ok, "30:2:5:7{02:4:1:3}"},
    {"[1] primitive is a leaf", "81 03 02 01 05", kAsn1Ok, "81:2:3:5"},
    {"[1] constructed has children", "A1 03 02 01 05", kAsn1Ok, "A1:2:3:5{02:4:1:3}"},
    {"long forms 81 and 82", "30 81 07 02 82 00 03 AA BB CC", kAsn1Ok, "30:3:7:10{02:7:3:7}"},
    {"long form 84 within the buffer", "04 84 00 00 00 01 AA", kAsn1Ok, "04:6:1:7"},
    {"indefinite leaf", "04 80 01 02 00 00", kAsn1Ok, "04:2:4:6"},
    {"nested indefinite", "30 80 A0 80 05 00 00 00 00 00", kAsn1Ok, "30:2:8:10{A0:4:4:6{05:6:0:2}}"},
    {"bytes after the first TLV", "02 01 05 FF FF", kAsn1Ok, "02:2:1:3"},
    {"three bytes", "05 00 00", kAsn1Ok, "05:2:0:2"},
    {"empty SEQUENCE with a spare byte", "30 00 00", kAsn1Ok, "30:2:0:2"},
    {"two bytes: the header ends the buffer", "05 00", kAsn1FirstHeaderFailed, ""},
    {"empty", "", kAsn1FirstHeaderFailed, ""},
    {"root length past the buffer", "30 05 02 01 05", kAsn1FirstHeaderFailed, ""},
    {"root 84 with a huge length", "30 84 FF FF FF F0 02 01 05", kAsn1FirstHeaderFailed, ""},
    {"root 85 with five bytes", "30 85 00 00 00 00 03 02 01 05", kAsn1FirstHeaderFailed, ""},
    {"root long form cut", "30 82 01", kAsn1FirstHeaderFailed, ""},
    {"30 80 30 80", "30 80 30 80", kAsn1Failed, "30:2:inf:inf"},
    {"child longer than its parent", "30 03 02 02 05 06", kAsn1Failed, "30:2:3:5"},
    {"second child past its parent", "30 05 02 01 05 02 01 06", kAsn1Failed, "30:2:5:7{02:4:1:3}"},
    {"nested 84 with a huge length", "30 07 04 84 7F FF FF FF 00", kAsn1Failed, "30:2:7:9"},
    {"nested 85 with five bytes", "30 08 04 85 00 00 00 00 01 05", kAsn1Failed, "30:2:8:10"},
    {"nested long form cut", "30 02 02 81 05", kAsn1Failed, "30:2:2:4"},
    {"indefinite without end-of-contents", "30 80 02 01 05", kAsn1Failed, "30:2:inf:inf{02:4:1:3}"},
    {"indefinite with one zero", "30 80 02 01 05 00", kAsn1Failed, "30:2:inf:inf{02:4:1:3}"},
    {"indefinite leaf without end-of-contents", "04 80 01 02 00", kAsn1Failed, "04:2:inf:inf"},
    {"indefinite leaf ending past its parent", "30 04 04 80 01 02 00 00", kAsn1Failed, "30:2:4:6"},
    {"indefinite child ending past its parent", "30 05 30 80 05 00 00 00 00", kAsn1Failed, "30:2:5:7"},
    // End-of-contents is looked for after each child, so an empty
    // indefinite node reads its end-of-contents as a child.
    {"indefinite without a child", "30 80 00 00", kAsn1Failed, "30:2:inf:inf{00:4:0:2}"},
};

TEST(Asn1Engine, EdgeAndHostileInputs) {
    for (const EdgeCase& c : kEdgeCases) {
        std::unique_ptr<ASN1Node> tree;
        EXPECT_EQ(c.rc, Decode(FromHex(c.hex), &tree)) << c.what;
        EXPECT_EQ(c.shape, Shape(tree.get())) << c.what;
    }
    std::unique_ptr<ASN1Node> tree;
    // A null buffer with a nonzero size must be refused at the first header and leave the tree
    // unset.
    EXPECT_EQ(kAsn1FirstHeaderFailed, DecodeASN1Memory(8, &tree, nullptr));
    EXPECT_EQ(nullptr, tree);
}

// n NULLs in one SEQUENCE, or n SEQUENCEs nested around one NULL.
Bytes Flat(size_t nulls) {
    // The content is two bytes per NULL, written as a two-byte 0x82 length. Flat(254) has 508 =
    // 0x01FC content bytes and 255 nodes, the root included.
    Bytes b = {0x30, 0x82, static_cast<uint8_t>(nulls * 2 >> 8), static_cast<uint8_t>(nulls * 2)};
    for (size_t i = 0; i < nulls; i++) {
        b.insert(b.end(), {0x05, 0x00});
    }
    return b;
}
// Each level wraps the previous bytes in a 4-byte header with a 0x82 length. Depth d gives d + 1
// nodes, so 254 levels give 255 nodes.
Bytes Nested(size_t depth) {
    Bytes b = {0x05, 0x00};
    for (size_t i = 0; i < depth; i++) {
        Bytes outer = {0x30, 0x82, static_cast<uint8_t>(b.size() >> 8), static_cast<uint8_t>(b.size())};
        outer.insert(outer.end(), b.begin(), b.end());
        b.swap(outer);
    }
    return b;
}

TEST(Asn1Engine, NodeLimit) {
    std::unique_ptr<ASN1Node> tree;
    // The test expects a whole tree of 255 nodes to be accepted and one of 256 to be refused,
    // whether the nodes are flat or nested.
    EXPECT_EQ(kAsn1Ok, Decode(Flat(254), &tree));
    EXPECT_EQ(254u, tree->children.size());
    EXPECT_EQ(kAsn1Failed, Decode(Flat(255), &tree));
    EXPECT_EQ(254u, tree->children.size());  // the 256th node left out
    EXPECT_EQ(kAsn1Ok, Decode(Nested(254), &tree));
    EXPECT_EQ(kAsn1Failed, Decode(Nested(255), &tree));
    // Deep indefinite nesting stops at the limit, not at the stack.
    Bytes deep;
    // There are 5000 indefinite SEQUENCE headers followed by 10000 zero bytes, enough
    // end-of-contents pairs to close every level. The expected failure therefore has to come from
    // the node count, not from the input running out.
    for (int i = 0; i < 5000; i++) {
        deep.insert(deep.end(), {0x30, 0x80});
    }
    deep.resize(deep.size() + 10000, 0);
    EXPECT_EQ(kAsn1Failed, Decode(deep, &tree));
}

TEST(Asn1Engine, InfiniteLengthOfADefiniteNode) {
    // This is a definite OCTET STRING holding two zero bytes, plus one spare byte. It is decoded
    // in place, since only the definite node matters here.
    Bytes b = FromHex("04 02 00 00 00");
    std::unique_ptr<ASN1Node> tree;
    ASSERT_EQ(kAsn1Ok, DecodeASN1Memory(static_cast<uint32_t>(b.size()), &tree, b.data()));
    // GetInfiniteLength refuses a node of definite length and leaves its valueLength as it was.
    EXPECT_EQ(kAsn1Failed, GetInfiniteLength(tree.get()));
    EXPECT_EQ(2u, tree->valueLength);
}

// --- OpenSSL as the oracle --------------------------------------------

// One TLV in pre-order: identifier byte, depth, value start, content
// length (an indefinite one with its end-of-contents, as the engine counts
// it), header size.
struct Tlv {
    // The full identifier byte: class, constructed bit and tag number.
    uint8_t tag;
    int depth;
    uint64_t valueStart;
    uint64_t valueLength;
    uint64_t headerSize;
    // Differences are reported through Describe, which prints both sides in full; this equality is
    // kept for exact comparison.
    bool operator==(const Tlv& o) const {
        return tag == o.tag && depth == o.depth && valueStart == o.valueStart && valueLength == o.valueLength &&
               headerSize == o.headerSize;
    }
};

// Prints one line per TLV, indented two spaces per depth. For example, the INTEGER inside "30 03
// 02 01 05" prints as "  02 @4+1 h2".
std::string Describe(const std::vector<Tlv>& v) {
    std::string s;
    for (const Tlv& t : v) {
        char tag[3];
        snprintf(tag, sizeof(tag), "%02X", t.tag);
        s += std::string(static_cast<size_t>(t.depth) * 2, ' ') + tag + " @" + std::to_string(t.valueStart) + "+" +
             std::to_string(t.valueLength) + " h" + std::to_string(t.headerSize) + "\n";
    }
    return s;
}

// The TLV at *p (of the bytes up to end) and its descendants; false when
// OpenSSL refuses it.
bool WalkOpenSsl(const uint8_t* base, const uint8_t** p, const uint8_t* end, int depth, std::vector<Tlv>* out) {
    // q advances past the header, so once the call returns, q - *p is the header size.
    const unsigned char* q = *p;
    long length = 0;
    int tag = 0;
    int cls = 0;
    const int ret = ASN1_get_object(&q, &length, &tag, &cls, end - *p);
    // The 0x80 bit of the return value marks OpenSSL's refusal. Tag numbers of 31 and above use
    // the multi-byte identifier form, which cannot be rebuilt as a single byte here.
    if ((ret & 0x80) != 0 || tag >= 31) {
        return false;
    }
    const size_t me = out->size();
    // OpenSSL returns the class already shifted (0x00, 0x40, 0x80 or 0xC0), so OR-ing in the
    // constructed bit and the tag number rebuilds the byte. For example, context [1] constructed
    // gives 0x80 | 0x20 | 1 = 0xA1.
    out->push_back({static_cast<uint8_t>(cls | (ret & V_ASN1_CONSTRUCTED) | tag), depth,
                    static_cast<uint64_t>(q - base), static_cast<uint64_t>(length), static_cast<uint64_t>(q - *p)});
    // OpenSSL reports an indefinite length by returning the constructed bit together with 1. The
    // children are bounded only by the outer end until a 00 00 pair appears.
    if (ret == (V_ASN1_CONSTRUCTED | 1)) {  // indefinite
        while (!(end - q >= 2 && q[0] == 0 && q[1] == 0)) {
            if (q >= end || !WalkOpenSsl(base, &q, end, depth + 1, out)) {
                return false;
            }
        }
        // This skips the end-of-contents and recounts the length to include it, matching the
        // engine. For "30 80 02 01 05 00 00" the value starts at 2 and q ends at 7, giving 5.
        q += 2;
        (*out)[me].valueLength = static_cast<uint64_t>(q - base) - (*out)[me].valueStart;
    } else if ((ret & V_ASN1_CONSTRUCTED) != 0) {
        // The children of a definite node are walked against its own end, so a child running past
        // its parent is refused by ASN1_get_object's length check.
        const uint8_t* contentEnd = q + length;
        while (q < contentEnd) {
            if (!WalkOpenSsl(base, &q, contentEnd, depth + 1, out)) {
                return false;
            }
        }
    } else {
        // A primitive's value is skipped whole; it has no children to walk.
        q += length;
    }
    *p = q;
    return true;
}

void WalkEngine(const ASN1Node* n, int depth, std::vector<Tlv>* out) {
    // The header size is counted as one identifier byte plus the length octets, which is
    // comparable because WalkOpenSsl refuses multi-byte tags.
    out->push_back({n->tag, depth, n->valueStart, n->valueLength, 1 + uint64_t{n->lengthOctets}});
    for (const auto& c : n->children) {
        WalkEngine(c.get(), depth + 1, out);
    }
}

// This is the usual two-pass i2d pattern: n comes from a sizing call with a null pointer, and a
// failed sizing (n of 0 or less) gives empty bytes without a second call.
Bytes I2d(int n, const std::function<int(unsigned char**)>& encode) {
    Bytes out(n > 0 ? static_cast<size_t>(n) : 0);
    unsigned char* p = out.data();
    if (n > 0) {
        encode(&p);
    }
    return out;
}

// Every PEM block of a file of the test PKI, as DER.
void AddPem(const std::string& file, std::vector<std::pair<std::string, Bytes>>* corpus) {
    Bytes pem = testpki::ReadFile(file);
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Each block is labelled by file and PEM label, for example "chain.pem CERTIFICATE". A missing
    // file yields an empty buffer and so no entries. The three buffers PEM_read_bio allocates are
    // freed each round.
    while (b != nullptr && PEM_read_bio(b, &name, &header, &data, &len) == 1) {
        corpus->emplace_back(file + " " + name, Bytes(data, data + len));
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    BIO_free(b);
}

PKCS7* CertificatesOnly(STACK_OF(X509)* certs) {
    PKCS7* p7 = PKCS7_new();
    // This builds signed-data with no signers and an empty data content, so the encoding holds
    // only the certificate list.
    if (p7 == nullptr || PKCS7_set_type(p7, NID_pkcs7_signed) != 1 || PKCS7_content_new(p7, NID_pkcs7_data) != 1) {
        PKCS7_free(p7);
        return nullptr;
    }
    for (int i = 0; i < sk_X509_num(certs); i++) {
        // PKCS7_add_certificate takes its own reference, so the stack still owns its certificates
        // and frees them at the end.
        PKCS7_add_certificate(p7, sk_X509_value(certs, i));
    }
    return p7;
}

std::vector<std::pair<std::string, Bytes>> Corpus() {
    std::vector<std::pair<std::string, Bytes>> corpus;
    for (const char* f : {"root.pem", "issuing.pem", "chain.pem", "root.key", "issuing.key", "user-expired.key"}) {
        AddPem(f, &corpus);
    }
    for (const char* f : {"user-self-signed.der", "user-expired.der", "user-enterprise.der", "user-personal-zh.der",
                          "user-customers.der"}) {
        corpus.emplace_back(f, testpki::ReadFile(f));
    }
    EVP_PKEY* key = testpki::LoadKey("issuing.key");
    X509* cert = testpki::LoadCert("issuing.pem");
    // Without the CA key and certificate, only the files already read are returned, and the test
    // fails.
    if (key == nullptr || cert == nullptr) {
        ADD_FAILURE() << "test PKI missing";
        return corpus;
    }
    corpus.emplace_back("RSAPrivateKey", I2d(i2d_PrivateKey(key, nullptr), [&](unsigned char** p) {
                            return i2d_PrivateKey(key, p);
                        }));
    corpus.emplace_back("SubjectPublicKeyInfo",
                        I2d(i2d_PUBKEY(key, nullptr), [&](unsigned char** p) { return i2d_PUBKEY(key, p); }));

    X509_REQ* req = X509_REQ_new();
    X509_REQ_set_version(req, 0);
    X509_REQ_set_subject_name(req, X509_get_subject_name(cert));
    X509_REQ_set_pubkey(req, key);
    // The attribute makes the request's attribute set non-empty, so the differential also walks a
    // filled context-tagged SET.
    X509_REQ_add1_attr_by_txt(req, "challengePassword", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("x"), 1);
    X509_REQ_sign(req, key, EVP_sha256());
    corpus.emplace_back("PKCS#10", I2d(i2d_X509_REQ(req, nullptr), [&](unsigned char** p) {
                            return i2d_X509_REQ(req, p);
                        }));
    X509_REQ_free(req);

    static const char kContent[] = "content signed for the ASN.1 differential";
    BIO* in = BIO_new_mem_buf(kContent, sizeof(kContent) - 1);
    PKCS7* p7 = PKCS7_sign(cert, key, nullptr, in, PKCS7_BINARY);
    corpus.emplace_back("PKCS#7 signed, DER", I2d(i2d_PKCS7(p7, nullptr), [&](unsigned char** p) {
                            return i2d_PKCS7(p7, p);
                        }));
    PKCS7_free(p7);
    BIO_free(in);

    // Streaming output uses indefinite lengths throughout.
    in = BIO_new_mem_buf(kContent, sizeof(kContent) - 1);
    // With PKCS7_STREAM the content is not read at this point. i2d_PKCS7_bio_stream reads it from
    // a fresh BIO below and signs while it writes, so the first BIO is freed unused.
    p7 = PKCS7_sign(cert, key, nullptr, in, PKCS7_BINARY | PKCS7_STREAM);
    BIO_free(in);
    in = BIO_new_mem_buf(kContent, sizeof(kContent) - 1);
    BIO* out = BIO_new(BIO_s_mem());
    if (p7 != nullptr && i2d_PKCS7_bio_stream(out, p7, in, PKCS7_BINARY | PKCS7_STREAM) == 1) {
        char* data = nullptr;
        // The pointer refers into the memory BIO, so the bytes are copied into the corpus before
        // out is freed.
        long n = BIO_get_mem_data(out, &data);
        corpus.emplace_back("PKCS#7 signed, streamed BER", Bytes(data, data + n));
    } else {
        ADD_FAILURE() << "streamed PKCS#7 not made";
    }
    BIO_free(out);
    BIO_free(in);
    PKCS7_free(p7);

    // Certificates-only PKCS#7 (a .p7b): of the chain, and of every
    // certificate, more than the engine's node limit.
    STACK_OF(X509)* certs = sk_X509_new_null();
    // The certificate is duplicated so that the stack and cert each free their own object.
    sk_X509_push(certs, X509_dup(cert));
    sk_X509_push(certs, testpki::LoadCert("root.pem"));
    p7 = CertificatesOnly(certs);
    corpus.emplace_back("PKCS#7 chain", I2d(i2d_PKCS7(p7, nullptr), [&](unsigned char** p) {
                            return i2d_PKCS7(p7, p);
                        }));
    PKCS7_free(p7);
    // The same stack grows, so the second .p7b holds the chain followed by these seven user
    // certificates.
    for (const char* f : {"user-self-signed.der", "user-expired.der", "user-enterprise.der", "user-units.der",
                          "user-personal.der", "user-personal-zh.der", "user-customers.der"}) {
        Bytes der = testpki::ReadFile(f);
        const unsigned char* p = der.data();
        sk_X509_push(certs, d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    }
    p7 = CertificatesOnly(certs);
    corpus.emplace_back("PKCS#7 every certificate", I2d(i2d_PKCS7(p7, nullptr), [&](unsigned char** p) {
                            return i2d_PKCS7(p7, p);
                        }));
    PKCS7_free(p7);
    sk_X509_pop_free(certs, X509_free);
    X509_free(cert);
    EVP_PKEY_free(key);
    return corpus;
}

TEST(Asn1Engine, AgreesWithOpenSsl) {
    const auto corpus = Corpus();
    // This is a floor on the corpus count, so the test fails if files or generated items go
    // missing.
    ASSERT_GE(corpus.size(), 18u);
    bool sawIndefinite = false;
    bool sawOverLimit = false;
    for (const auto& [name, der] : corpus) {
        // At least three bytes are needed so der[1] can be read below, and because two-byte inputs
        // always fail at the first header.
        ASSERT_GE(der.size(), 3u) << name;
        std::vector<Tlv> expected;
        const uint8_t* p = der.data();
        ASSERT_TRUE(WalkOpenSsl(der.data(), &p, der.data() + der.size(), 0, &expected)) << name;
        ASSERT_EQ(der.data() + der.size(), p) << name;
        // A root with an indefinite length has 0x80 as its second byte. Both this flag and
        // sawOverLimit must be set by the end, so the corpus keeps exercising both paths.
        sawIndefinite |= expected[0].valueLength != 0 && der[1] == 0x80;

        Exact e(der);
        std::unique_ptr<ASN1Node> tree;
        const uint32_t rc = DecodeASN1Memory(e.size, &tree, e.data.get());
        // Over the limit, the engine's tree is not compared; only the refusal is checked.
        if (expected.size() > kAsn1MaxNodes) {
            sawOverLimit = true;
            EXPECT_EQ(kAsn1Failed, rc) << name << ": " << expected.size() << " nodes";
            continue;
        }
        ASSERT_EQ(kAsn1Ok, rc) << name;
        std::vector<Tlv> got;
        WalkEngine(tree.get(), 0, &got);
        // Describe strings are compared instead of vectors, so a mismatch prints both walks in
        // full.
        EXPECT_EQ(Describe(expected), Describe(got)) << name;
        // WalkOpenSsl has already consumed every byte, so the root must also span the whole input.
        EXPECT_EQ(der.size(), tree->totalSize) << name;
    }
    EXPECT_TRUE(sawIndefinite);
    EXPECT_TRUE(sawOverLimit);
}

// A file cut anywhere is refused, and nothing is read past the cut.
TEST(Asn1Engine, EveryTruncationRefused) {
    // Every prefix from 0 to size - 1 bytes is decoded in its own exact-size block. The work grows
    // with the square of each item's size.
    for (const auto& [name, der] : Corpus()) {
        for (size_t n = 0; n < der.size(); n++) {
            std::unique_ptr<ASN1Node> tree;
            const uint32_t rc = Decode(Bytes(der.begin(), der.begin() + static_cast<ptrdiff_t>(n)), &tree);
            ASSERT_NE(kAsn1Ok, rc) << name << " cut at " << n;
            // A definite root running past the cut is a first-header failure.
            if (der[1] != 0x80) {
                ASSERT_EQ(kAsn1FirstHeaderFailed, rc) << name << " cut at " << n;
            }
        }
    }
}

// --- RSA private keys ----------------------------------------------------

TEST(Asn1Engine, CopyPrivateKeyAttribute) {
    // The expected output is the input reversed with leading zero bytes dropped. "00 C1 02" loses
    // its 00 and becomes "02 C1", and "00" becomes empty.
    struct Case {
        const char* in;
        const char* out;
    } const cases[] = {
        {"00 C1 02", "02 C1"}, {"01 02", "02 01"}, {"00 00 05", "05 00"}, {"00", ""}, {"", ""}, {"C1", "C1"},
    };
    for (const Case& c : cases) {
        Bytes in = FromHex(c.in);
        uint8_t* out = nullptr;
        // The out-length is preset to 99 so that an output left unset would show.
        uint32_t outLength = 99;
        ASSERT_EQ(kAsn1Ok, CopyPrivateKeyAttribute(static_cast<uint32_t>(in.size()), in.data(), &out, &outLength));
        EXPECT_EQ(FromHex(c.out), Bytes(out, out + outLength)) << c.in;
        FreePrivateKeyAttribute(out, outLength);
    }
}

// Pads to exactly BN_num_bytes, giving the minimal little-endian form the reader produces; a zero
// value gives empty bytes. BN_clear_free wipes the secret value before freeing.
Bytes LittleEndian(const EVP_PKEY* key, const char* param) {
    BIGNUM* bn = nullptr;
    Bytes out;
    if (EVP_PKEY_get_bn_param(key, param, &bn) == 1) {
        out.resize(static_cast<size_t>(BN_num_bytes(bn)));
        BN_bn2lebinpad(bn, out.data(), static_cast<int>(out.size()));
    }
    BN_clear_free(bn);
    return out;
}

TEST(Asn1Engine, PrivateKeyFieldsAsOpenSsl) {
    // The fields of RSA_get0_key (d), RSA_get0_factors and
    // RSA_get0_crt_params, through their parameter names.
    static const char* const kParam[PrivateKeyFields::kCount] = {
        OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
        OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
        OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
    };
    // 2048 appears twice so that two independent random keys are checked at that size.
    for (unsigned bits : {1024u, 2048u, 2048u}) {
        EVP_PKEY* key = EVP_RSA_gen(bits);
        ASSERT_NE(nullptr, key);
        Bytes der = I2d(i2d_PrivateKey(key, nullptr), [&](unsigned char** p) { return i2d_PrivateKey(key, p); });
        Exact e(der);
        PrivateKeyFields fields;
        ASSERT_EQ(kAsn1Ok, DecodePrivateKey(e.data.get(), e.size, &fields)) << bits;
        // The modulus is expected to fill exactly bits / 8 bytes.
        EXPECT_EQ(bits / 8, fields.length[PrivateKeyFields::kModulus]);
        for (int i = 0; i < PrivateKeyFields::kCount; i++) {
            EXPECT_EQ(LittleEndian(key, kParam[i]),
                      Bytes(fields.field[i], fields.field[i] + fields.length[i]))
                << bits << " bits, field " << i;
        }
        EVP_PKEY_free(key);
    }
}

// SEQUENCE length 0x1B = 27 is nine INTEGERs of 3 bytes each. Per the check below, field 0 is the
// second element (0B) and field 6 is the last (0C).
TEST(Asn1Engine, PrivateKeyRefusals) {
    // Nine small INTEGERs: a key shape the reader accepts.
    const std::string nine = "30 1B 02 01 00 02 01 0B 02 01 03 02 01 0D 02 01 05 02 01 07 02 01 09 02 01 0A 02 01 0C";
    struct Case {
        const char* what;
        std::string hex;
        uint32_t rc;
    } const cases[] = {
        {"nine elements", nine, kAsn1Ok},
        {"eight elements", "30 18 02 01 00 02 01 0B 02 01 03 02 01 0D 02 01 05 02 01 07 02 01 09 02 01 0A",
         kAsn1InvalidPrivateKey},
        {"an empty SEQUENCE", "30 00 00", kAsn1InvalidPrivateKey},
        {"an INTEGER", "02 01 05", kAsn1InvalidPrivateKey},
        {"two bytes", "05 00", kAsn1FirstHeaderFailed},
        {"last element past the key",
         "30 1B 02 01 00 02 01 0B 02 01 03 02 01 0D 02 01 05 02 01 07 02 01 09 02 01 0A 02 02 0C", kAsn1Failed},
    };
    // The cases cover: "eight elements" lacks one INTEGER; "30 00 00" has a spare byte so it gets
    // past the first header; "last element past the key" declares 2 bytes where 1 remains.
    for (const Case& c : cases) {
        Exact e(FromHex(c.hex));
        PrivateKeyFields fields;
        EXPECT_EQ(c.rc, DecodePrivateKey(e.data.get(), e.size, &fields)) << c.what;
        // On any refusal, every field pointer must be left null.
        if (c.rc != kAsn1Ok) {
            for (int i = 0; i < PrivateKeyFields::kCount; i++) {
                EXPECT_EQ(nullptr, fields.field[i]) << c.what;
            }
        } else {
            EXPECT_EQ(FromHex("0B"), Bytes(fields.field[0], fields.field[0] + fields.length[0]));
            EXPECT_EQ(FromHex("0C"), Bytes(fields.field[6], fields.field[6] + fields.length[6]));
        }
    }
}

}  // namespace
