/*
 * Parses a BER/DER buffer into a tree of ASN1Node by recursive descent. DecodeASN1Memory reads the
 * root header, then ParseNode walks each constructed node's content, building children with
 * MakeNode and checking each against the content end of its parent. An indefinite node is resolved
 * in one of two ways: one with children ends at a 00 00 found after a child, and a leaf uses
 * GetInfiniteLength to scan the buffer. One counter, shared by the whole tree, caps the node
 * count. DecodePrivateKey builds on this: it decodes an RSAPrivateKey and copies seven elements,
 * reversed, into PrivateKeyFields, whose Clear wipes and frees them.
 */
#include "plugins/framework/asn1_engine.h"

#include <new>

#include "libs/base/bytes.h"
#include "plugins/framework/plugin_trace.h"

namespace {

const char kTraceSource[] = "ASN1Engine";

// What one TLV header says.
struct Header {
    uint8_t tag = 0;
    uint32_t lengthOctets = 0;
    // kAsn1IndefiniteLength while indefinite is 1.
    uint32_t valueLength = 0;
    uint64_t valueStart = 0;
    uint16_t indefinite = 0;
};

// Reads the length field at position. Its first byte must lie below limit;
// the bytes of a long form and a definite value must end by end (the
// parent's content or the buffer). Positions are 64-bit so that no sum of
// a position and a 32-bit length wraps.
uint32_t GetASN1ValueLength(uint64_t limit, uint64_t end, uint64_t position, const uint8_t* data, Header* h) {
    // This also tests that the length byte exists: at the root, limit is size - 1, so "30 00" of
    // size 2 fails here at position 1.
    if (position >= limit) {
        return kAsn1Failed;
    }
    const uint8_t first = data[position];
    if (first < 0x80) {
        h->lengthOctets = 1;
        h->valueLength = first;
        h->indefinite = 0;
    } else if (first == 0x80) {
        h->lengthOctets = 1;
        h->valueLength = kAsn1IndefiniteLength;
        h->indefinite = 1;
    } else {
        // Long form: 82 01 00 gives n = 2, length 256 and lengthOctets 3. More than four length
        // bytes could not fit 32 bits, and the n bytes must end by end.
        const uint32_t n = first & 0x7Fu;
        if (n > 4 || position + 1 + n > end) {
            return kAsn1Failed;
        }
        uint32_t length = 0;
        for (uint32_t i = 1; i <= n; i++) {
            length = length << 8 | data[position + i];
        }
        h->lengthOctets = 1 + n;
        h->valueLength = length;
        h->indefinite = 0;
    }
    h->valueStart = position + h->lengthOctets;
    // Written as a subtraction so that it cannot wrap; valueStart does not exceed end here because
    // the length field ends by limit or end. Indefinite lengths skip the test, since their
    // sentinel is no real size.
    if (!h->indefinite && h->valueLength > end - h->valueStart) {
        return kAsn1Failed;
    }
    return kAsn1Ok;
}

uint32_t ParseASN1TLV(uint64_t limit, uint64_t end, uint64_t position, const uint8_t* data, Header* h) {
    if (position >= limit) {
        return kAsn1Failed;
    }
    h->tag = data[position];
    // The tag is one byte; high tag numbers are not followed.
    return GetASN1ValueLength(limit, end, position + 1, data, h);
}

std::unique_ptr<ASN1Node> MakeNode(const uint8_t* data, uint32_t size, const Header& h, ASN1Node* parent) {
    auto node = std::make_unique<ASN1Node>();
    node->buffer = data;
    node->bufferSize = size;
    node->tag = h.tag;
    node->lengthOctets = h.lengthOctets;
    node->valueLength = h.valueLength;
    node->valueStart = h.valueStart;
    // Example: 30 03 ... gives 1 + 1 + 3 = 5. An indefinite node keeps the sentinel until
    // ParseNode or GetInfiniteLength resolves it.
    node->totalSize = h.indefinite ? kAsn1IndefiniteLength : 1 + h.lengthOctets + h.valueLength;
    node->indefinite = h.indefinite;
    node->parent = parent;
    PrintNode(node.get());
    return node;
}

// Context tags [0] to [15] in primitive form are leaves; every other tag
// from 0x20 up is read as constructed (application and private tags too).
bool HasChildren(uint8_t tag) { return tag >= 0x20 && !(tag >= 0x80 && tag <= 0x8F); }

// Parses node's content into children. end bounds the node as a whole
// (its parent's content, or the buffer): an indefinite node's content may
// run up to it, and so may its end-of-contents.
uint32_t ParseNode(ASN1Node* node, uint32_t* count, uint64_t end) {
    // The count is bumped before any work, so the root is node 1 and the 256th node fails; this
    // also caps the recursion depth.
    if (++*count > kAsn1MaxNodes) {
        return kAsn1Failed;
    }
    if (!HasChildren(node->tag)) {
        return node->indefinite ? GetInfiniteLength(node) : kAsn1Ok;
    }
    // An empty definite constructed node; an indefinite one never gets here, because its value
    // length is the sentinel.
    if (node->valueLength == 0) {
        return kAsn1Ok;
    }
    const uint8_t* data = node->buffer;
    // An indefinite node may run to its parent's bound; a definite one stops at the end of its own
    // value.
    const uint64_t contentEnd = node->indefinite ? end : node->valueStart + node->valueLength;
    if (contentEnd > node->bufferSize) {
        return kAsn1Failed;
    }
    uint64_t offset = 0;
    for (;;) {
        Header h;
        // limit and end both equal contentEnd, so the child's header and value must lie within
        // this node's content.
        if (ParseASN1TLV(contentEnd, contentEnd, node->valueStart + offset, data, &h) != kAsn1Ok) {
            return kAsn1Failed;
        }
        std::unique_ptr<ASN1Node> child = MakeNode(data, node->bufferSize, h, node);
        // The child is resolved before it is measured, so its totalSize below is definite.
        const uint32_t rc = ParseNode(child.get(), count, contentEnd);
        if (rc != kAsn1Ok) {
            return rc;
        }
        // An indefinite leaf resolves by scanning to the buffer's end.
        if (child->valueStart + child->valueLength > contentEnd) {
            return kAsn1Failed;
        }
        offset += child->totalSize;
        node->children.push_back(std::move(child));
        if (node->indefinite) {
            const uint64_t at = node->valueStart + offset;
            if (at + 2 > contentEnd) {
                return kAsn1Failed;
            }
            if (data[at] == 0 && data[at + 1] == 0) {
                // Example: 30 80 02 01 05 00 00 has one 3-byte child, so offset is 3, valueLength
                // is 5 (the child plus 00 00) and totalSize is 1 + 1 + 5 = 7.
                node->valueLength = static_cast<uint32_t>(offset + 2);
                node->totalSize = static_cast<uint32_t>(node->lengthOctets + offset + 3);
                node->indefinite = 0;
                return kAsn1Ok;
            }
        } else if (offset >= node->valueLength) {
            return kAsn1Ok;
        }
    }
}

}  // namespace

uint32_t DecodeASN1Memory(uint32_t size, std::unique_ptr<ASN1Node>* tree, const uint8_t* data) {
    TraceHelper trace("DecodeASN1Memory");
    // Reset first so that a failed first header leaves the tree null.
    tree->reset();
    Header h;
    // The root's header must leave at least one byte after it in the buffer.
    const uint64_t limit = size > 0 ? size - 1u : 0;
    if (data == nullptr || ParseASN1TLV(limit, size, 0, data, &h) != kAsn1Ok) {
        PLUGIN_TRACE_FAILURE("ParseASN1TLV", "the first header does not fit the buffer",
                             static_cast<HRESULT>(kAsn1FirstHeaderFailed));
        return kAsn1FirstHeaderFailed;
    }
    uint32_t rc;
    // A node allocation or a push of a child may throw bad_alloc; it becomes kAsn1OutOfMemory.
    try {
        *tree = MakeNode(data, size, h, nullptr);
        uint32_t count = 0;
        rc = ParseNode(tree->get(), &count, size);
    } catch (const std::bad_alloc&) {
        rc = kAsn1OutOfMemory;
    }
    if (rc != kAsn1Ok) {
        PLUGIN_TRACE_FAILURE("ParseNode", "a nested TLV does not fit its parent", static_cast<HRESULT>(rc));
    }
    TraceResult("DecodeASN1Memory", static_cast<HRESULT>(rc));
    return rc;
}

void PrintNode(const ASN1Node* node) {
    if (node == nullptr || !TraceOn(kTraceInfo)) {
        return;
    }
    TraceText(kTraceInfo, "ASN1Node tag 0x%02x value length 0x%08x value start %llu", node->tag, node->valueLength,
              static_cast<unsigned long long>(node->valueStart));
}

uint32_t GetInfiniteLength(ASN1Node* node) {
    TraceHelper trace("GetInfiniteLength");
    if (!node->indefinite) {
        return kAsn1Failed;
    }
    // The test at + 1 < bufferSize keeps both bytes readable; the first 00 00 pair wins, even one
    // inside the content.
    for (uint64_t at = node->valueStart; at + 1 < node->bufferSize; at++) {
        if (node->buffer[at] == 0 && node->buffer[at + 1] == 0) {
            // Example: valueStart 2 and zeros at 4 and 5 give valueLength 4 and totalSize 1 + 1 +
            // 4 = 6.
            node->valueLength = static_cast<uint32_t>(at + 2 - node->valueStart);
            node->totalSize = 1 + node->lengthOctets + node->valueLength;
            node->indefinite = 0;
            return kAsn1Ok;
        }
    }
    return kAsn1Failed;
}

uint32_t CopyPrivateKeyAttribute(uint32_t length, const uint8_t* content, uint8_t** out, uint32_t* outLength) {
    TraceHelper trace("CopyPrivateKeyAttribute");
    *out = nullptr;
    *outLength = 0;
    // Drops the INTEGER sign byte: 00 80 01 becomes 80 01 and is then reversed to 01 80.
    if (length > 0 && content[0] == 0) {
        content++;
        length--;
    }
    // An empty value or a lone 00 returns success with null and 0.
    if (length == 0) {
        return kAsn1Ok;
    }
    uint8_t* copy = new (std::nothrow) uint8_t[length];
    if (copy == nullptr) {
        return kAsn1OutOfMemory;
    }
    // Turns the big-endian DER integer into the little-endian order of CryptoAPI blobs.
    for (uint32_t i = 0; i < length; i++) {
        copy[i] = content[length - 1 - i];
    }
    *out = copy;
    *outLength = length;
    return kAsn1Ok;
}

void FreePrivateKeyAttribute(uint8_t* field, uint32_t length) {
    if (field != nullptr) {
        // Wiped before delete so that key bytes do not stay in freed heap memory.
        ii_base::Wipe(field, length);
        delete[] field;
    }
}

PrivateKeyFields::~PrivateKeyFields() { Clear(); }

void PrivateKeyFields::Clear() {
    for (int i = 0; i < kCount; i++) {
        FreePrivateKeyAttribute(field[i], length[i]);
        // Reset so that a later Clear, or the destructor, does not free the field again.
        field[i] = nullptr;
        length[i] = 0;
    }
}

uint32_t DecodePrivateKey(const uint8_t* data, uint32_t size, PrivateKeyFields* fields) {
    TraceHelper trace("DecodePrivateKey");
    // Frees whatever an earlier call left before decoding starts.
    fields->Clear();
    std::unique_ptr<ASN1Node> key;
    const uint32_t rc = DecodeASN1Memory(size, &key, data);
    if (rc != kAsn1Ok) {
        return rc;
    }
    // RSAPrivateKey: version, modulus, publicExponent, privateExponent,
    // prime1, prime2, exponent1, exponent2, coefficient.
    static const int kElement[PrivateKeyFields::kCount] = {1, 3, 4, 5, 6, 7, 8};
    // The root's tag is not checked; a leaf root has no children and fails here.
    if (key->children.size() < 9) {
        PLUGIN_TRACE_FAILURE("RSAPrivateKey", "fewer than nine elements", static_cast<HRESULT>(kAsn1InvalidPrivateKey));
        return kAsn1InvalidPrivateKey;
    }
    for (int i = 0; i < PrivateKeyFields::kCount; i++) {
        const ASN1Node& element = *key->children[kElement[i]];
        // The value must lie within data before it is copied.
        if (element.indefinite || element.valueStart + element.valueLength > size) {
            PLUGIN_TRACE_FAILURE("RSAPrivateKey", "an element beyond the buffer", static_cast<HRESULT>(kAsn1Failed));
            fields->Clear();
            return kAsn1Failed;
        }
        const uint32_t copied = CopyPrivateKeyAttribute(element.valueLength, data + element.valueStart,
                                                        &fields->field[i], &fields->length[i]);
        if (copied != kAsn1Ok) {
            // No partial set of fields survives a failure.
            fields->Clear();
            return copied;
        }
    }
    return kAsn1Ok;
}
