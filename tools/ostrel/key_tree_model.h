// The key tree of the token manager as data: one root item per key of the
// three generations, under it one item per certificate and under that the
// certificate's two text items. The window's tree view is filled from this
// model (KeyTreeView in the main dialog), so what the tree shows, which
// item is selected and what a generation's refresh removes are decided
// here, without a window.
//
// Item data (KeyTreeItemData, u32):
// - key item: the generation bit with the slot id in the other bits: bit
//   31 V1.0 (PKCS#11 slot id), bit 30 V2.0 (V2.0 slot id), bit 29 II (II
//   slot id 1..12);
// - certificate item of a V1.0 key: the PKCS#11 object handle;
// - certificate item of a V2.0 or II key: container index in bits 8-15,
//   key spec (1 exchange, 2 signature) in bits 16-23;
// - text items: 0.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

enum : uint32_t {
    kKeyV1Bit = 0x80000000u,
    kKeyV2Bit = 0x40000000u,
    kKeyIIBit = 0x20000000u,
};

// KeyVersion values, also the generation masks of a refresh.
enum KeyGeneration : uint32_t { kGenV1 = 1, kGenV2 = 2, kGenII = 4, kGenAll = 7 };

inline bool IsV1Item(uint32_t data) { return (data & kKeyV1Bit) != 0; }
inline bool IsV2Item(uint32_t data) { return (data & kKeyV2Bit) != 0; }
inline bool IsIIItem(uint32_t data) { return (data & kKeyIIBit) != 0; }
// The slot of a key item of that generation; 0 when the bit is absent.
uint32_t SlotOfV1Item(uint32_t data);
uint32_t SlotOfV2Item(uint32_t data);
uint32_t SlotOfIIItem(uint32_t data);
// The generation (kGenV1, kGenV2, kGenII) of a key item's data; 0 for none.
uint32_t GenerationOfKey(uint32_t data);
uint32_t KeyItemData(uint32_t generation, uint32_t slot);
uint32_t CertItemData(uint32_t container, uint32_t key_spec);
inline uint32_t ContainerOfCertItem(uint32_t data) { return (data >> 8) & 0xFF; }
inline uint32_t KeySpecOfCertItem(uint32_t data) { return (data >> 16) & 0xFF; }

// Key item texts: "%s(%s:%s)" of the label, the "Key SN" text and the
// serial.
std::string KeyItemText(const std::string& label, const std::string& key_sn, const std::string& serial);
// A PKCS#11 label field (32 bytes, blank padded) as text, "DVToken" shown
// as "QEVKey".
std::string V1DisplayLabel(const char* label_field, size_t size);
// The last 9 characters of the 16-character serial field.
std::string V1SerialText(const char* serial_field, size_t size);
// A V2.0 label ("AutoRunKey" shown as "QEVAutoKey").
std::string V2DisplayLabel(const std::string& label);
extern const char kIIKeyLabel[];  // "QEVAutoKeyII"

struct KeyTreeNode {
    std::string text;  // bytes in the UI table's code page
    uint32_t data = 0;
    int image = 0;  // 0 key, 1 certificate, 2 text
    std::vector<KeyTreeNode> children;
};

// What the selection stands for.
struct KeyTreeSelection {
    uint32_t key = 0;          // the selected key's item data, 0 for none
    uint32_t v1_cert = 0;      // the selected V1.0 certificate handle
    uint8_t container = 0;     // V2.0, II: the selected certificate's container
    uint8_t key_spec = 0;      // and key spec (0: no certificate selected)
    bool has_cert = false;
};

class KeyTreeModel {
public:
    const std::vector<KeyTreeNode>& Roots() const { return m_roots; }
    bool Empty() const { return m_roots.empty(); }

    // Appends a key item; with check_duplicate, nothing is added (false)
    // when a root item's text equals text, ASCII letters compared without
    // case. Returns true when added.
    bool AddKey(const std::string& text, uint32_t data, bool check_duplicate = true);
    // Appends a certificate item under the root at root_index: the
    // "Certificate" text followed by the root's next number (its
    // certificate items + 1);
    // returns its index under the root.
    size_t AddCertificate(size_t root_index, const std::string& certificate_text, uint32_t data);
    // The two text items under a certificate item.
    void AddCertificateTexts(size_t root_index, size_t cert_index, const std::string& name_line,
                             const std::string& validity_line);
    // Index of the root whose data equals data, or -1.
    int FindKey(uint32_t data) const;

    // Removes every root of the generation (kGenV1, kGenV2 or kGenII);
    // afterwards the first root is selected, or nothing when empty.
    void DeleteGeneration(uint32_t generation);
    void Clear();

    // The selected item as a path (root, certificate or -1, text or -1);
    // root -1 for none.
    struct Path {
        int root = -1;
        int cert = -1;
        int text = -1;
    };
    void Select(Path path) { m_selected = path; }
    Path Selected() const { return m_selected; }
    // A key just added becomes the selected item (its root).
    void SelectRoot(int root) { m_selected = Path{root, -1, -1}; }

    // The selection walk: the key of the path's root; for a certificate or
    // text item, its certificate (V1.0: the certificate item's data as the
    // handle; else container and key spec from it).
    KeyTreeSelection SelectionOf(Path path) const;

private:
    std::vector<KeyTreeNode> m_roots;
    Path m_selected;
};
