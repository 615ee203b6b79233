// The plug-ins' BER/DER reader on page-supplied bytes: never a read past
// them, every node within its parent and the buffer, at most 255 nodes, and
// private key fields no longer than the key.
#include <memory>
#include <vector>

#include "plugins/framework/asn1_engine.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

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

}  // namespace

II_FUZZ_TARGET(plugin_asn1) {
    if (size > 0xFFFFFFFFu) {
        return 0;
    }
    std::vector<uint8_t> in(data, data + size);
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
