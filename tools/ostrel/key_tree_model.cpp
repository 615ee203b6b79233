/*
 * Builds and queries the key tree's data. Free functions pack and unpack the u32 item data and
 * format the texts of key items, while KeyTreeModel keeps the roots and the selected path. Callers
 * add a key with AddKey, then its certificates with AddCertificate, and pass the returned index to
 * AddCertificateTexts. FindKey and SelectionOf read the tree back. DeleteGeneration or Clear drop
 * roots and reset the selection.
 */
#include "tools/ostrel/key_tree_model.h"

#include <utility>

const char kIIKeyLabel[] = "QEVAutoKeyII";

namespace {

// kGenAll or any other value gives 0, which KeyItemData turns into data 0 and DeleteGeneration
// into keeping every root.
uint32_t BitOfGeneration(uint32_t generation) {
    switch (generation) {
    case kGenV1:
        return kKeyV1Bit;
    case kGenV2:
        return kKeyV2Bit;
    case kGenII:
        return kKeyIIBit;
    default:
        return 0;
    }
}

// Bytes of a fixed text field up to its first NUL, without the blanks
// that pad it on the right.
std::string FieldText(const char* field, size_t size) {
    if (field == nullptr) {
        return std::string();
    }
    size_t n = 0;
    while (n < size && field[n] != '\0') {
        ++n;
    }
    // Example: "ABC  \0xx" with size 8 stops at the NUL at index 5, then the two trailing blanks
    // are dropped, giving "ABC".
    while (n > 0 && field[n - 1] == ' ') {
        --n;
    }
    return std::string(field, n);
}

char FoldAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only ASCII letters fold: the texts are in a double-byte code page whose
// trail bytes must compare as they are.
bool EqualsIgnoringAsciiCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

uint32_t SlotOfV1Item(uint32_t data) {
    // Only the generation bit is cleared: 0x80000005 gives slot 5.
    return IsV1Item(data) ? data & ~kKeyV1Bit : 0;
}

uint32_t SlotOfV2Item(uint32_t data) {
    return IsV2Item(data) ? data & ~kKeyV2Bit : 0;
}

uint32_t SlotOfIIItem(uint32_t data) {
    return IsIIItem(data) ? data & ~kKeyIIBit : 0;
}

// The checks run V1, V2, II in that order, so data carrying more than one generation bit reports
// the first one found.
uint32_t GenerationOfKey(uint32_t data) {
    if (IsV1Item(data)) {
        return kGenV1;
    }
    if (IsV2Item(data)) {
        return kGenV2;
    }
    if (IsIIItem(data)) {
        return kGenII;
    }
    return 0;
}

uint32_t KeyItemData(uint32_t generation, uint32_t slot) {
    uint32_t bit = BitOfGeneration(generation);
    // Example: kGenV2 with slot 3 gives 0x40000003; the slot is ORed in as it is, unmasked.
    return bit == 0 ? 0 : (bit | slot);
}

uint32_t CertItemData(uint32_t container, uint32_t key_spec) {
    // Example: container 2, key spec 1 gives 0x00010200; each value keeps only its low 8 bits, so
    // bits 29 to 31 stay clear and a certificate's data never reads as a key generation.
    return ((container & 0xFFu) << 8) | ((key_spec & 0xFFu) << 16);
}

std::string KeyItemText(const std::string& label, const std::string& key_sn, const std::string& serial) {
    return label + "(" + key_sn + ":" + serial + ")";
}

std::string V1DisplayLabel(const char* label_field, size_t size) {
    std::string label = FieldText(label_field, size);
    return label == "DVToken" ? std::string("QEVKey") : label;
}

std::string V1SerialText(const char* serial_field, size_t size) {
    // At most 16 bytes are read; example: "0000001234567890" gives "234567890", and a serial of 9
    // characters or fewer is kept whole.
    std::string serial = FieldText(serial_field, size < 16 ? size : 16);
    return serial.size() > 9 ? serial.substr(serial.size() - 9) : serial;
}

std::string V2DisplayLabel(const std::string& label) {
    return label == "AutoRunKey" ? std::string("QEVAutoKey") : label;
}

bool KeyTreeModel::AddKey(const std::string& text, uint32_t data, bool check_duplicate) {
    if (check_duplicate) {
        // Only root texts are compared, not data, so two keys whose texts differ only in ASCII
        // case count as duplicates.
        for (const KeyTreeNode& root : m_roots) {
            if (EqualsIgnoringAsciiCase(root.text, text)) {
                return false;
            }
        }
    }
    KeyTreeNode node;
    node.text = text;
    node.data = data;
    node.image = 0;
    m_roots.push_back(node);
    return true;
}

size_t KeyTreeModel::AddCertificate(size_t root_index, const std::string& certificate_text, uint32_t data) {
    if (root_index >= m_roots.size()) {
        // size_t(-1) tells the caller that no root exists at that index.
        return static_cast<size_t>(-1);
    }
    std::vector<KeyTreeNode>& children = m_roots[root_index].children;
    // With two certificate items already under the root, the new one's text ends in "3"; text
    // items (image 2) belong to certificates, not roots, so they are not counted.
    size_t number = 1;
    for (const KeyTreeNode& child : children) {
        if (child.image == 1) {
            ++number;
        }
    }
    KeyTreeNode node;
    node.text = certificate_text + std::to_string(number);
    node.data = data;
    node.image = 1;
    children.push_back(node);
    return children.size() - 1;
}

void KeyTreeModel::AddCertificateTexts(size_t root_index, size_t cert_index, const std::string& name_line,
                                       const std::string& validity_line) {
    // Out-of-range indices add nothing and report nothing.
    if (root_index >= m_roots.size() || cert_index >= m_roots[root_index].children.size()) {
        return;
    }
    std::vector<KeyTreeNode>& texts = m_roots[root_index].children[cert_index].children;
    for (const std::string* line : {&name_line, &validity_line}) {
        KeyTreeNode node;
        node.text = *line;
        node.data = 0;
        node.image = 2;
        texts.push_back(node);
    }
}

int KeyTreeModel::FindKey(uint32_t data) const {
    for (size_t i = 0; i < m_roots.size(); ++i) {
        if (m_roots[i].data == data) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void KeyTreeModel::DeleteGeneration(uint32_t generation) {
    uint32_t bit = BitOfGeneration(generation);
    std::vector<KeyTreeNode> kept;
    for (KeyTreeNode& root : m_roots) {
        // Kept roots are moved in their old order; a bit of 0 keeps them all.
        if (bit == 0 || (root.data & bit) == 0) {
            kept.push_back(std::move(root));
        }
    }
    m_roots.swap(kept);
    // Old root indices may have shifted, so the selection falls back to the first root instead of
    // keeping its path.
    m_selected = m_roots.empty() ? Path() : Path{0, -1, -1};
}

void KeyTreeModel::Clear() {
    m_roots.clear();
    m_selected = Path();
}

KeyTreeSelection KeyTreeModel::SelectionOf(Path path) const {
    KeyTreeSelection s;
    if (path.root < 0 || static_cast<size_t>(path.root) >= m_roots.size()) {
        return s;
    }
    const KeyTreeNode& root = m_roots[static_cast<size_t>(path.root)];
    s.key = root.data;
    // path.text is never read; a root-only path leaves has_cert false.
    if (path.cert < 0) {
        return s;
    }
    if (static_cast<size_t>(path.cert) >= root.children.size()) {
        return s;
    }
    // A text item stands for the certificate above it (its own data is 0).
    const KeyTreeNode& cert = root.children[static_cast<size_t>(path.cert)];
    s.has_cert = true;
    // The root's generation bit decides how the certificate data is read: V1.0 data is a handle,
    // anything else is decoded as container and key spec.
    if (IsV1Item(root.data)) {
        s.v1_cert = cert.data;
    } else {
        s.container = static_cast<uint8_t>(ContainerOfCertItem(cert.data));
        s.key_spec = static_cast<uint8_t>(KeySpecOfCertItem(cert.data));
    }
    return s;
}
