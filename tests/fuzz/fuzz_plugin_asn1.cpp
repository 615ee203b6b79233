// The plug-ins' BER/DER reader on page-supplied bytes, node by node against
// OpenSSL's own TLV header reader (ASN1_get_object): a walk here reads
// every header with OpenSSL, descends by the reader's stated rule (tags
// from 0x20 up other than 0x80-0x8F are constructed) and must find the
// reader's tree: the same nodes with the same tags, header and value
// lengths and positions, children tiling their parent, and the same
// outcome (a tree, a first header refused, a nested TLV refused, more than
// 255 nodes). Where OpenSSL's reading differs by design (indefinite
// lengths, high tag numbers, more than four length bytes) the walk says
// nothing and the reader's own bounds are checked. Private key fields are
// no longer than the key.
#include <openssl/asn1.h>

#include <memory>
#include <vector>

#include "plugins/framework/asn1_engine.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t CheckNode(const ASN1Node* n, uint64_t end) {
    if (n->indefinite || n->valueStart + n->valueLength > end || n->valueStart + n->valueLength > n->bufferSize) {
        __builtin_trap();
    }
    uint32_t count = 1;
    for (const auto& c : n->children) {
        if (c->parent != n) {
            __builtin_trap();
        }
        count += CheckNode(c.get(), n->valueStart + n->valueLength);
    }
    return count;
}

// The walk's node.
struct Node {
    uint8_t tag = 0;
    uint32_t lengthOctets = 0, valueLength = 0;
    uint64_t valueStart = 0;
    std::vector<Node> children;
};

enum class Walk { kOk, kFailed, kUnknown };

bool Constructed(uint8_t tag) { return tag >= 0x20 && !(tag >= 0x80 && tag <= 0x8F); }

// The TLV at pos, within end, into *n.
Walk Read(const Bytes& in, uint64_t pos, uint64_t end, Node* n, uint32_t* count) {
    if (end - pos < 2) {
        return Walk::kFailed;
    }
    const uint8_t len0 = in[pos + 1];
    if ((in[pos] & 0x1F) == 0x1F || len0 == 0x80 || len0 > 0x84) {
        return Walk::kUnknown;
    }
    const unsigned char* p = in.data() + pos;
    long length = 0;
    int tag = 0, cls = 0;
    if ((ASN1_get_object(&p, &length, &tag, &cls, static_cast<long>(end - pos)) & 0x80) != 0) {
        return Walk::kFailed;
    }
    if (++*count > kAsn1MaxNodes) {
        return Walk::kFailed;
    }
    n->tag = in[pos];
    n->lengthOctets = static_cast<uint32_t>(p - (in.data() + pos)) - 1;
    n->valueLength = static_cast<uint32_t>(length);
    n->valueStart = static_cast<uint64_t>(p - in.data());
    if (!Constructed(n->tag)) {
        return Walk::kOk;
    }
    uint64_t at = n->valueStart;
    const uint64_t stop = n->valueStart + n->valueLength;
    while (at < stop) {
        n->children.emplace_back();
        Node& c = n->children.back();
        const Walk w = Read(in, at, stop, &c, count);
        if (w != Walk::kOk) {
            return w;
        }
        at = c.valueStart + c.valueLength;
    }
    return Walk::kOk;
}

bool Same(const ASN1Node* a, const Node& b) {
    if (a->tag != b.tag || a->lengthOctets != b.lengthOctets || a->valueLength != b.valueLength ||
        a->valueStart != b.valueStart || a->children.size() != b.children.size()) {
        return false;
    }
    for (size_t i = 0; i < b.children.size(); ++i) {
        if (!Same(a->children[i].get(), b.children[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

II_FUZZ_TARGET(plugin_asn1) {
    if (size > 0xFFFFFFFFu) {
        return 0;
    }
    const Bytes in(data, data + size);
    const uint32_t n = static_cast<uint32_t>(in.size());
    std::unique_ptr<ASN1Node> tree;
    const uint32_t rc = DecodeASN1Memory(n, &tree, in.data());
    if (rc == kAsn1Ok) {
        if (CheckNode(tree.get(), n) > kAsn1MaxNodes) {
            __builtin_trap();
        }
    } else if (rc == kAsn1FirstHeaderFailed) {
        if (tree) {
            __builtin_trap();
        }
    } else if (rc != kAsn1Failed && rc != kAsn1OutOfMemory) {
        __builtin_trap();
    }
    // The walk: the root's header must leave a byte after it.
    Node root;
    uint32_t count = 0;
    Walk w = n < 3 ? Walk::kFailed : Read(in, 0, n, &root, &count);
    if (w != Walk::kUnknown && rc != kAsn1OutOfMemory) {
        const bool root_read = n >= 3 && count > 0;
        if (w == Walk::kOk ? (rc != kAsn1Ok || !Same(tree.get(), root))
                           : (rc == kAsn1Ok || (rc == kAsn1FirstHeaderFailed) == root_read)) {
            __builtin_trap();
        }
    }
    PrivateKeyFields fields;
    if (DecodePrivateKey(in.data(), n, &fields) == kAsn1Ok) {
        for (int i = 0; i < PrivateKeyFields::kCount; i++) {
            if (fields.length[i] > n) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
