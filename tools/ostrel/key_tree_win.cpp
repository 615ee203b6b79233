// The key tree of the main dialog: the enumeration of the three
// generations into the tree model, the full refresh under the key-tree
// mutex, the tree view filled from the model and the selection read back.
#include "tools/ostrel/main_dialog.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <algorithm>

#include "tools/common/dvcsp_client.h"
#include "tools/common/ii_slot_client.h"
#include "tools/ostrel/ostrel_app.h"
#include "tools/ostrel/ostrel_res.h"
#include "tools/ostrel/ui_texts.h"

namespace {

// PostChangePinRequest puts this kind into every request it posts.
const uint32_t kFirstChange = 1;
// Sent as the WM_COMMAND identifier by ClosePinWindow.
const WORD kPinDialogCancel = 769;  // the dialog library's close command
const UINT kPinDialogCloseMs = 3000;   // the longest the main thread waits for a dialog to close

// PostChangePinRequest allocates this block with new and hands it to PostBlock. OnChangePinMessage
// takes it back through TakeBlock into a unique_ptr, so the receiving side frees it.
struct PostedChangePin : CTokenManagerDlg::PostedBlock {
    explicit PostedChangePin(UINT message) : PostedBlock(message) {}
    ChangePinRequest request = {};
};

// Text of the system's code page (certificate names) in the UI table's.
std::string AnsiToUi(const char* text) {
    // Converts in two steps through UTF-16. With a length of -1 the returned size counts the
    // terminating NUL, so 0 (failure) and 1 (only the terminator, an empty name) both give an
    // empty string.
    const int wide_len = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (wide_len <= 1) {
        return std::string();
    }
    std::wstring wide(static_cast<size_t>(wide_len), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, &wide[0], wide_len);
    // Uses the same page that UiToWide later reads, so a certificate name encoded here decodes
    // correctly when the tree view is filled.
    const UINT page = CurrentUiTexts().code_page;
    const int len = WideCharToMultiByte(page, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (len <= 1) {
        return std::string();
    }
    std::string out(static_cast<size_t>(len), '\0');
    WideCharToMultiByte(page, 0, wide.c_str(), -1, &out[0], len, nullptr, nullptr);
    // The converted length counted the terminating NUL, which the std::string must not keep. For
    // example, "ab" gives len 3 and a final size of 2.
    out.resize(static_cast<size_t>(len - 1));
    return out;
}

// SyncTreeView calls this for every node's text. The length is passed explicitly, so no terminator
// is counted and nothing needs trimming. A failed conversion (len 0) yields an empty string.
std::wstring UiToWide(const std::string& text) {
    if (text.empty()) {
        return std::wstring();
    }
    const UINT page = CurrentUiTexts().code_page;
    const int len = MultiByteToWideChar(page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(len > 0 ? len : 0), L'\0');
    if (len > 0) {
        MultiByteToWideChar(page, 0, text.data(), static_cast<int>(text.size()), &out[0], len);
    }
    return out;
}

// A fixed-size record field may fill its whole size with no NUL. strnlen stops at size, so an
// 8-byte serial without a terminator gives 8 characters and nothing beyond the field is read.
std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// The certificate's two text items and its classification; a malformed
// certificate gets neither.
void AddCertificateDetails(KeyTreeModel* tree, CertClassTable* classes, size_t root, size_t cert, uint32_t key,
                           const uint8_t* der, uint32_t length) {
    // Null or zero-length DER, such as an empty cache entry, adds nothing. The certificate node
    // keeps only its label.
    if (der == nullptr || length == 0) {
        return;
    }
    std::unique_ptr<CertTextRecord> text(new CertTextRecord());
    // When the parse fails, the node gets no texts and the key gets no classification entry.
    if (!GetCertificateText(der, length, text.get())) {
        return;
    }
    const UiTexts& texts = CurrentUiTexts();
    // The first text joins the number label and the subject, converted to the UI code page, with a
    // colon. The second text is the validity span. Both go under the certificate node at (root,
    // cert).
    tree->AddCertificateTexts(root, cert, texts.text[kTextNumber] + ":" + AnsiToUi(text->subject),
                              ValidityText(texts, text->valid_from, text->valid_to));
    // The certificate is recorded under the key's item data. SyncTreeView and OnTreeSelChanged ask
    // HasEnterprise of that key to decide whether the settings button is enabled.
    classes->Add(key, der, length);
}

}  // namespace

#ifdef OSTREL_TEST_BUILD
// Test builds only. Appends the line to the file named by OSTREL_TEST_RECORD. An unset variable (n
// == 0) writes nothing, and so does a path too long for the buffer (n then reports the needed
// size). OPEN_ALWAYS with FILE_APPEND_DATA creates the file on first use and adds each line at its
// end.
void TestRecord(const char* line) {
    char path[MAX_PATH] = {};
    const DWORD n = GetEnvironmentVariableA("OSTREL_TEST_RECORD", path, sizeof path);
    if (n == 0 || n >= sizeof path) {
        return;
    }
    HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD written = 0;
    WriteFile(file, line, static_cast<DWORD>(strlen(line)), &written, nullptr);
    CloseHandle(file);
}
#endif

// ---- V1.0 keys (PKCS#11 over Quessar) ----

CK_RV CTokenManagerDlg::EnumSlotsV1() {
    // m_v1_slots is used as 8 entries. count goes in as that capacity and comes back as the number
    // of slots that have a token present.
    CK_ULONG count = 8;
    const CK_RV rv = C_GetSlotList(CK_TRUE, m_v1_slots, &count);
    if (rv != CKR_OK) {
        m_v1_count = 0;
        return rv;
    }
    // The clamp keeps every later loop over m_v1_count inside the 8-entry array.
    m_v1_count = static_cast<uint32_t>(std::min<CK_ULONG>(count, 8));
    for (uint32_t i = 0; i < m_v1_count; ++i) {
        AddSlotInfo1_0(i);
    }
    return CKR_OK;
}

// index is a position in m_v1_slots, not a slot ID. An index past m_v1_count adds nothing.
void CTokenManagerDlg::AddSlotInfo1_0(uint32_t index) {
    if (index >= m_v1_count) {
        return;
    }
    const CK_SLOT_ID slot = m_v1_slots[index];
    // KeyItemData tags both the key's tree item and its certificate classes with this one value.
    // DeleteGeneration and Clear(mask) remove entries by the generation it carries.
    const uint32_t data = KeyItemData(kGenV1, static_cast<uint32_t>(slot));
    CK_TOKEN_INFO info;
    memset(&info, 0, sizeof info);
    // A token of another data format is described all the same (the
    // module fills the record): it is a key the tool does not recognise,
    // not a key to leave out.
    const CK_RV rv = C_GetTokenInfo(slot, &info);
    // Any other failure leaves the slot out of the tree entirely.
    if (rv != CKR_OK && rv != CKR_TOKEN_NOT_RECOGNIZED) {
        return;
    }
    const UiTexts& texts = CurrentUiTexts();
    // The item carries the key's data, so that the generation's refresh
    // takes it away with the others.
    if (rv == CKR_TOKEN_NOT_RECOGNIZED || (info.flags & CKF_TOKEN_INITIALIZED) == 0) {
        // Because of this early return, such a key never lists certificates and never posts the
        // first-change PIN request.
        m_tree.AddKey(texts.text[kTextUnrecognized], data, false);
        return;
    }
    // The label and serial are fixed-width, blank-padded fields of CK_TOKEN_INFO with no
    // terminator, so their sizes are passed along with them.
    const std::string text = KeyItemText(
        V1DisplayLabel(reinterpret_cast<const char*>(info.label), sizeof info.label), texts.text[kTextKeySn],
        V1SerialText(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber));
    // Certificates are listed only when AddKey returns true. In that case the new key is the last
    // entry of Roots(), which is why root is size() - 1.
    if (m_tree.AddKey(text, data)) {
        const size_t root = m_tree.Roots().size() - 1;
        CK_SESSION_HANDLE session = 0;
        // If the session fails to open, the key shows no certificates, but its root is still
        // selected and it can still post a PIN request.
        if (C_OpenSession(slot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session) == CKR_OK) {
            CK_BBOOL on_token = CK_TRUE;
            CK_OBJECT_CLASS object_class = CKO_CERTIFICATE;
            // The template matches objects stored on the token whose class is certificate.
            CK_ATTRIBUTE search[] = {{CKA_TOKEN, &on_token, sizeof on_token},
                                     {CKA_CLASS, &object_class, sizeof object_class}};
            if (C_FindObjectsInit(session, search, 2) == CKR_OK) {
                // Only the first certificate of a V1.0 key is listed.
                CK_OBJECT_HANDLE object = 0;
                CK_ULONG found = 0;
                // At most one handle is requested, so found must be exactly 1 for a certificate to
                // be listed.
                if (C_FindObjects(session, &object, 1, &found) == CKR_OK && found == 1) {
                    // The node is added before the DER is read, so a certificate that cannot be
                    // read still appears as a bare node. Its item data is the object handle.
                    const size_t cert =
                        m_tree.AddCertificate(root, texts.text[kTextCertificate], static_cast<uint32_t>(object));
                    std::vector<uint8_t> der(kCertBuffer);
                    uint32_t length = kCertBuffer;
                    char name[256] = {};
                    uint32_t key_spec = 0;
                    // length goes in as the buffer size and comes back as the DER length. The
                    // second test rejects any length larger than the buffer.
                    if (ReadCertV1(slot, object, der.data(), &length, name, sizeof name, &key_spec) == CKR_OK &&
                        length <= kCertBuffer) {
                        AddCertificateDetails(&m_tree, &m_cert_classes, root, cert, data, der.data(), length);
                    }
                }
                // The search is ended before the session closes. Both steps run whether or not a
                // certificate was found.
                C_FindObjectsFinal(session);
            }
            C_CloseSession(session);
        }
        // Marks this key's root as the model's selection, which SyncTreeView reads back through
        // Selected().
        m_tree.SelectRoot(static_cast<int>(root));
    }
    // This check runs even when AddKey returned false. A request is posted only if the token asks
    // for a new PIN and no PIN window is alive at this index. IsWindow is false for a null or
    // destroyed handle, so a closed dialog allows a new request.
    if ((info.flags & CKF_USER_PIN_TO_BE_CHANGED) != 0 && !IsWindow(m_v1_pin_windows[index])) {
        PostChangePinRequest(kGenV1, data, index);
    }
}

// Drops only the PIN window tied to this table position. DeleteDevItem removes the tree items
// separately.
void CTokenManagerDlg::RemoveSlotInfo1_0(uint32_t index) { DropPinWindow(kGenV1, index); }

// ---- V2.0 keys (DVCSP_rvlt's slot table) ----

namespace {

// The key's container records into its own array, sized by its own count.
void ReadContainersV2(const DvcspFunctionList& table, V2KeyEntry* key) {
    // The first call, with a null buffer, asks only for the count. A failure there is treated as
    // no containers.
    uint32_t count = 0;
    if (table.EnumContainers(key->slot_id, nullptr, &count) != 0) {
        count = 0;
    }
    // The cap bounds the byte array to kDvcspMaxContainers records.
    count = std::min(count, kDvcspMaxContainers);
    // Rows are kept as zero-filled raw bytes, count times the record size. They are copied out one
    // by one with memcpy when listed.
    key->containers.assign(static_cast<size_t>(count) * sizeof(DvcspContainerInfo), 0);
    // room goes in as the capacity and comes back as the number of rows written. The final min
    // keeps container_count within the allocated rows even if the provider reports more.
    uint32_t room = count;
    if (count == 0 ||
        table.EnumContainers(key->slot_id, reinterpret_cast<DvcspContainerInfo*>(key->containers.data()), &room) != 0) {
        room = 0;
    }
    key->container_count = std::min(room, count);
}

}  // namespace

// Any nonzero code reaches OnInitDialog, which then reports that the V2.0 library failed.
uint32_t CTokenManagerDlg::EnumSlotsV2() {
    // By full path, from the tool's folder, then the system folder.
    uint32_t rc = LoadDvcspFunctionList(&m_v2_table);
    if (rc != 0) {
        return rc;
    }
    // The generation counts as unsupported when the table lacks either Lock or SlotList.
    if (m_v2_table.Lock == nullptr || m_v2_table.SlotList == nullptr) {
        return DVCSP_RC_NOT_SUPPORTED;
    }
    rc = m_v2_table.Lock(0);
    if (rc != 0) {
        return rc;
    }
    std::vector<uint32_t> gone;
    // ReadSlotsV2 updates m_v2_keys and puts into gone the slot IDs that are no longer present.
    // Their PIN windows are dropped before any key is added.
    rc = ReadSlotsV2(m_v2_table, &m_v2_keys, &gone);
    if (rc == 0) {
        DropPinWindowsV2(gone);
        for (uint32_t i = 0; i < m_v2_keys.size(); ++i) {
            if (m_v2_keys[i].record.present != 0) {
                AddSlotInfo2_0(i);
            }
        }
    }
    // The unlock runs whether or not the slot read succeeded, pairing the successful Lock above.
    m_v2_table.Unlock(0);
    return rc;
}

// index is a position in m_v2_keys. A missing or failing Connect, or token fields that cannot be
// read, leave the key out of the tree entirely.
void CTokenManagerDlg::AddSlotInfo2_0(uint32_t index) {
    if (index >= m_v2_keys.size() || m_v2_table.Connect == nullptr) {
        return;
    }
    V2KeyEntry& key = m_v2_keys[index];
    const uint32_t data = KeyItemData(kGenV2, key.slot_id);
    DvcspTokenFields info;
    if (m_v2_table.Connect(key.slot_id, DVCSP_CONNECT_MODE) != 0 ||
        ReadDvcspTokenFields(m_v2_table, key.slot_id, &info) != 0) {
        return;
    }
    const UiTexts& texts = CurrentUiTexts();
    if ((info.flags & DVCSP_TOKEN_INITIALIZED) == 0) {
        m_tree.AddKey(texts.text[kTextUnrecognized], data, false);
        return;
    }
    // Containers are reread only for initialised tokens, which replaces the key's previous rows.
    ReadContainersV2(m_v2_table, &key);
    const std::string text = KeyItemText(V2DisplayLabel(info.label), texts.text[kTextKeySn], info.serial);
    if (m_tree.AddKey(text, data)) {
        const size_t root = m_tree.Roots().size() - 1;
        // listing turns false at the first certificate that cannot be read. That stops both the
        // container loop and the spec loop, and certificates already added stay in the tree.
        bool listing = true;
        for (uint32_t i = 0; i < key.container_count && listing; ++i) {
            DvcspContainerInfo row;
            memcpy(&row, key.containers.data() + static_cast<size_t>(i) * sizeof row, sizeof row);
            // Rows with an empty name are skipped, and their indexes are not reused.
            if (row.name[0] == 0) {
                continue;
            }
            // Spec 1 stands for the exchange certificate and 2 for the signature certificate; 0
            // means that certificate is absent. A container with only a signature certificate
            // gives {0, 2}, which makes a single node whose data pairs the container index with
            // spec 2.
            const uint32_t specs[2] = {row.exch_cert != 0 ? 1u : 0u, row.sig_cert != 0 ? 2u : 0u};
            for (uint32_t spec : specs) {
                if (spec == 0 || !listing) {
                    continue;
                }
                // As in V1.0, the node exists before the read, so a failing certificate remains as
                // a bare node.
                const size_t cert = m_tree.AddCertificate(root, texts.text[kTextCertificate], CertItemData(i, spec));
                // Read into a buffer of the tool's own, the length in and
                // out, as the certificate commands read it; a certificate
                // that cannot be read ends the key's listing.
                std::vector<uint8_t> der(kCertBuffer);
                uint32_t length = kCertBuffer;
                listing = m_v2_table.ReadCert(key.slot_id, i, spec, der.data(), &length) == 0 && length != 0 &&
                          length <= kCertBuffer;
                if (listing) {
                    AddCertificateDetails(&m_tree, &m_cert_classes, root, cert, data, der.data(), length);
                }
            }
        }
        m_tree.SelectRoot(static_cast<int>(root));
    }
    // PIN windows are indexed by slot_id - 1, so only IDs from 1 to DVCSP_SLOT_COUNT can post a
    // request.
    if ((info.flags & DVCSP_TOKEN_PIN_TO_BE_CHANGED) != 0 && key.slot_id >= 1 && key.slot_id <= DVCSP_SLOT_COUNT &&
        !IsWindow(m_v2_pin_windows[key.slot_id - 1])) {
        PostChangePinRequest(kGenV2, data, key.slot_id - 1);
    }
}

// Slot ID 0 is skipped because it has no slot_id - 1 position in the window array.
void CTokenManagerDlg::DropPinWindowsV2(const std::vector<uint32_t>& slot_ids) {
    for (uint32_t slot_id : slot_ids) {
        if (slot_id >= 1) {
            DropPinWindow(kGenV2, slot_id - 1);
        }
    }
}

// The swap releases the rows' memory, not just their contents. With the count zeroed, a departed
// key's stale rows are never listed.
void CTokenManagerDlg::RemoveSlotInfo2_0(uint32_t index) {
    if (index < m_v2_keys.size()) {
        V2KeyEntry& key = m_v2_keys[index];
        if (key.slot_id >= 1) {
            DropPinWindow(kGenV2, key.slot_id - 1);
        }
        std::vector<uint8_t>().swap(key.containers);
        key.container_count = 0;
    }
}

// ---- II keys (the 12 slot records) ----

namespace {

// Binds the records of the listed slots and refreshes every record bound
// so far (a key gone since is cleared). The slot list's result.
uint32_t RefreshRecordsII(IISlotTable* table) {
    // count goes in as the capacity of ids and comes back as the number of listed slots.
    uint32_t ids[SLOT_COUNT] = {};
    uint32_t count = SLOT_COUNT;
    const uint32_t rc = IIGetSlotList(ids, &count);
    if (rc == 0) {
        // The loop stops at SLOT_COUNT even if count reports more.
        for (uint32_t i = 0; i < count && i < SLOT_COUNT; ++i) {
            // IDs that have no record in the table are skipped.
            IISlotRecord* record = SlotRecordOfII(table, ids[i]);
            if (record != nullptr) {
                BindSlotRecordII(record, static_cast<int32_t>(ids[i]));
            }
        }
    }
    return rc;
}

}  // namespace

// Only a failed library load fails this generation. The slot list's own result is ignored.
uint32_t CTokenManagerDlg::EnumSlotsII() {
    const uint32_t rc = LoadSlotFunctionList();
    if (rc != 0) {
        return rc;
    }
    // No II slot is no failure: keys plugged later are found by the slot
    // list of the next refresh.
    RefreshRecordsII(&m_ii_table);
    // Slots are numbered from 1. A slot is added only when it is bound, has a nonzero state and
    // its record reads successfully. Here the state is checked before the read, while FreshDevice
    // reads first.
    for (uint32_t slot = 1; slot <= SLOT_COUNT; ++slot) {
        IISlotRecord* record = SlotRecordOfII(&m_ii_table, slot);
        if (record->slot_id > 0 && record->slot_info.state != 0 && ReadSlotRecordII(record)) {
            AddSlotInfo_II(slot);
        }
    }
    return 0;
}

// slot_id is 1-based, so it matches both the record lookup and the slot_id - 1 index of the PIN
// window array.
void CTokenManagerDlg::AddSlotInfo_II(uint32_t slot_id) {
    IISlotRecord* record = SlotRecordOfII(&m_ii_table, slot_id);
    if (record == nullptr) {
        return;
    }
    const uint32_t data = KeyItemData(kGenII, slot_id);
    const UiTexts& texts = CurrentUiTexts();
    if (record->initialised == 0) {
        m_tree.AddKey(texts.text[kTextUnrecognized], data, false);
        return;
    }
    const bool added = m_tree.AddKey(
        KeyItemText(kIIKeyLabel, texts.text[kTextKeySn], FieldText(record->serial, sizeof record->serial)), data);
    // count is limited by container_count and by both arrays' sizes, so containers[i] and
    // cert_cache[i] stay in range. For example, container_count 5 with 3 cached entries lists 3
    // rows.
    const uint32_t count = std::min<uint32_t>(
        record->container_count, static_cast<uint32_t>(std::min(record->containers.size(), record->cert_cache.size())));
    // With no containers the function returns here. The key is in the tree but is neither selected
    // nor able to post a first-change request.
    if (count == 0) {
        return;
    }
    if (added) {
        const size_t root = m_tree.Roots().size() - 1;
        for (uint32_t i = 0; i < count; ++i) {
            const ContainerInfo& row = record->containers[i];
            if (row.name[0] == 0) {
                continue;
            }
            // The certificates come from the record's cache, each as long as
            // the key gave it.
            const IICertCacheEntry& cached = record->cert_cache[i];
            // The exchange node also needs a nonzero size. The signature node needs only its flag,
            // so an empty cached signature certificate shows as a bare node.
            if (row.exch_cert_flags != 0 && row.exch_size != 0) {
                const size_t cert = m_tree.AddCertificate(root, texts.text[kTextCertificate], CertItemData(i, 1));
                AddCertificateDetails(&m_tree, &m_cert_classes, root, cert, data, cached.exch_cert.data(),
                                      static_cast<uint32_t>(cached.exch_cert.size()));
            }
            if (row.sig_cert_flags != 0) {
                const size_t cert = m_tree.AddCertificate(root, texts.text[kTextCertificate], CertItemData(i, 2));
                AddCertificateDetails(&m_tree, &m_cert_classes, root, cert, data, cached.sig_cert.data(),
                                      static_cast<uint32_t>(cached.sig_cert.size()));
            }
        }
        m_tree.SelectRoot(static_cast<int>(root));
    }
    // A request is posted when pin_change_state is zero and no PIN window is alive for this slot.
    if (record->pin_change_state == 0 && !IsWindow(m_ii_pin_windows[slot_id - 1])) {
        PostChangePinRequest(kGenII, data, slot_id - 1);
    }
}

// The range check guards the slot_id - 1 index into the PIN window array.
void CTokenManagerDlg::RemoveSlotInfo_II(uint32_t slot_id) {
    if (slot_id >= 1 && slot_id <= SLOT_COUNT) {
        DropPinWindow(kGenII, slot_id - 1);
    }
}

// ---- The refresh ----

void CTokenManagerDlg::DeleteDevItem(uint32_t generation) {
    // Removes the generation's items, then recomputes m_selection from whatever selection the
    // model now holds.
    m_tree.DeleteGeneration(generation);
    m_selection = m_tree.SelectionOf(m_tree.Selected());
}

// Rebuilds the generations named in mask while holding the tree mutex. Their certificate classes
// are cleared first, and each generation is then deleted and enumerated again.
void CTokenManagerDlg::FreshDevice(uint32_t mask) {
    // A failed lock does not stop the rebuild. It only skips the unlock at the end.
    const uint32_t locked = DevTreeLock();
    m_cert_classes.Clear(mask);
    if ((mask & kGenV1) != 0) {
        DeleteDevItem(kGenV1);
        CK_SLOT_ID ids[8] = {};
        CK_ULONG count = 8;
        // If the slot list fails, V1.0 shows no keys, but m_v1_slots and m_v1_count keep their old
        // values.
        if (C_GetSlotList(CK_TRUE, ids, &count) == CKR_OK) {
            count = std::min<CK_ULONG>(count, 8);
            // A PIN dialog stays with its key while the key keeps its place
            // in the table: its flow holds the entry of that place.
            for (uint32_t i = 0; i < 8; ++i) {
                if (i >= m_v1_count || i >= count || m_v1_slots[i] != ids[i]) {
                    RemoveSlotInfo1_0(i);
                }
                // Entries past count keep the zero they were initialised with, so the table has no
                // stale IDs there.
                m_v1_slots[i] = ids[i];
            }
            m_v1_count = static_cast<uint32_t>(count);
            for (uint32_t i = 0; i < m_v1_count; ++i) {
                AddSlotInfo1_0(i);
            }
        }
    }
    // When the table was never loaded, the V2.0 items are not even deleted.
    if ((mask & kGenV2) != 0 && m_v2_table.Lock != nullptr) {
        DeleteDevItem(kGenV2);
        if (m_v2_table.Lock(0) == 0) {
            std::vector<uint32_t> gone;
            if (ReadSlotsV2(m_v2_table, &m_v2_keys, &gone) == 0) {
                DropPinWindowsV2(gone);
                for (uint32_t i = 0; i < m_v2_keys.size(); ++i) {
                    if (m_v2_keys[i].record.present != 0) {
                        AddSlotInfo2_0(i);
                    } else {
                        // A key that is no longer present loses its PIN window and its container
                        // rows.
                        RemoveSlotInfo2_0(i);
                    }
                }
            }
            m_v2_table.Unlock(0);
        }
    }
    if ((mask & kGenII) != 0) {
        DeleteDevItem(kGenII);
        // The slot list's result is ignored. Records bound earlier are still read below.
        RefreshRecordsII(&m_ii_table);
        for (uint32_t slot = 1; slot <= SLOT_COUNT; ++slot) {
            IISlotRecord* record = SlotRecordOfII(&m_ii_table, slot);
            // The record is read before its state is tested. A slot with state zero loses its PIN
            // window, while a nonzero state whose read failed keeps it.
            if (record->slot_id > 0 && ReadSlotRecordII(record) && record->slot_info.state != 0) {
                AddSlotInfo_II(slot);
            } else if (record->slot_info.state == 0) {
                RemoveSlotInfo_II(slot);
            }
        }
    }
    // With an empty tree, both the model selection and m_selection are cleared, and the change-PIN
    // and register buttons are disabled.
    const BOOL any = m_tree.Empty() ? FALSE : TRUE;
    if (!any) {
        m_tree.Select(KeyTreeModel::Path());
        m_selection = KeyTreeSelection();
    }
    EnableWindow(GetDlgItem(Handle(), IDC_OSTREL_CHANGE_PIN), any);
    EnableWindow(GetDlgItem(Handle(), IDC_OSTREL_REG_CERT), any);
    // The view is redrawn from the model while the mutex is still held.
    SyncTreeView();
#ifdef OSTREL_TEST_BUILD
    {
        char line[96];
        snprintf(line, sizeof line, "fresh %u roots %u\n", static_cast<unsigned>(mask),
                 static_cast<unsigned>(m_tree.Roots().size()));
        TestRecord(line);
    }
#endif
    // The unlock happens only if this call's lock succeeded.
    if (locked == 0) {
        DevTreeUnlock();
    }
}

// Settings stays disabled through the rebuild. SyncTreeView enables it again only when the
// selected key has an enterprise-class certificate.
void CTokenManagerDlg::RefreshKeyList() {
    EnableWindow(GetDlgItem(Handle(), IDC_OSTREL_SETTINGS), FALSE);
    FreshDevice(kGenAll);
    SetFocus(m_tree_view);
}

// The events are applied to the II table immediately. The tree rebuild goes through
// RequestRefresh, so a burst of events produces one queued refresh.
void CTokenManagerDlg::OnDeviceChangeII(const SlotInfo* records, uint32_t count) {
    ApplySlotEventII(&m_ii_table, records, count);
    RequestRefresh();
}

// Entries are matched by slot_id. A known key takes the new record even when it is absent, and
// FreshDevice then removes it. An unknown key is added only if it is present and its ID is
// nonzero.
void CTokenManagerDlg::OnV2Update(const DvcspSlotInfo* records, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        const DvcspSlotInfo& info = records[i];
        auto it = std::find_if(m_v2_keys.begin(), m_v2_keys.end(),
                               [&](const V2KeyEntry& key) { return key.slot_id == info.slot_id; });
        if (it != m_v2_keys.end()) {
            it->record = info;
        } else if (info.present != 0 && info.slot_id != 0) {
            V2KeyEntry fresh;
            fresh.slot_id = info.slot_id;
            fresh.record = info;
            m_v2_keys.push_back(fresh);
        }
    }
    RequestRefresh();
}

// ---- The tree view ----

void CTokenManagerDlg::SyncTreeView() {
    // Before the control exists there is nothing to fill.
    if (m_tree_view == nullptr) {
        return;
    }
    // While m_syncing is set, OnNotify ignores the selection changes raised by the delete, insert
    // and select below, so the rebuild cannot overwrite the model's selection.
    m_syncing = true;
    SendMessageW(m_tree_view, WM_SETREDRAW, FALSE, 0);
    // Deleting TVI_ROOT clears every item in the control.
    SendMessageW(m_tree_view, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(TVI_ROOT));
    // The path is read before inserting. Each level is a sibling index, and -1 means nothing is
    // selected at that depth.
    const KeyTreeModel::Path selected = m_tree.Selected();
    HTREEITEM caret = nullptr;
    // text outlives the send, and the control copies the string. Item data goes into lParam, and
    // the node's image is used for both the normal and selected states.
    auto insert = [&](HTREEITEM parent, const KeyTreeNode& node) {
        std::wstring text = UiToWide(node.text);
        TVINSERTSTRUCTW item;
        memset(&item, 0, sizeof item);
        item.hParent = parent;
        item.hInsertAfter = TVI_LAST;
        item.item.mask = TVIF_TEXT | TVIF_PARAM | TVIF_IMAGE | TVIF_SELECTEDIMAGE;
        item.item.pszText = &text[0];
        item.item.lParam = static_cast<LPARAM>(node.data);
        item.item.iImage = node.image;
        item.item.iSelectedImage = node.image;
        return reinterpret_cast<HTREEITEM>(
            SendMessageW(m_tree_view, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
    };
    const std::vector<KeyTreeNode>& roots = m_tree.Roots();
    for (size_t r = 0; r < roots.size(); ++r) {
        HTREEITEM root = insert(TVI_ROOT, roots[r]);
        // The caret goes on the node at the path's depth. For example, the path {1, 0, -1} puts it
        // on the first certificate of the second key.
        if (selected.root == static_cast<int>(r) && selected.cert < 0) {
            caret = root;
        }
        for (size_t c = 0; c < roots[r].children.size(); ++c) {
            const KeyTreeNode& cert = roots[r].children[c];
            HTREEITEM cert_item = insert(root, cert);
            if (selected.root == static_cast<int>(r) && selected.cert == static_cast<int>(c) && selected.text < 0) {
                caret = cert_item;
            }
            for (size_t t = 0; t < cert.children.size(); ++t) {
                HTREEITEM text_item = insert(cert_item, cert.children[t]);
                if (selected.root == static_cast<int>(r) && selected.cert == static_cast<int>(c) &&
                    selected.text == static_cast<int>(t)) {
                    caret = text_item;
                }
            }
        }
        // Every key's root is expanded after its children are inserted.
        SendMessageW(m_tree_view, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(root));
    }
    if (caret != nullptr) {
        SendMessageW(m_tree_view, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(caret));
    }
    SendMessageW(m_tree_view, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(m_tree_view, nullptr, TRUE);
    m_syncing = false;
    // m_selection is recomputed from the path kept before the rebuild.
    m_selection = m_tree.SelectionOf(selected);
    EnableWindow(GetDlgItem(Handle(), IDC_OSTREL_SETTINGS),
                 m_selection.key != 0 && m_cert_classes.HasEnterprise(m_selection.key) ? TRUE : FALSE);
}

// Maps the caret back to a model path. This works because SyncTreeView inserts in model order with
// TVI_LAST, so a node's position among its siblings equals its model index.
void CTokenManagerDlg::OnTreeSelChanged() {
    KeyTreeModel::Path path;
    HTREEITEM item = reinterpret_cast<HTREEITEM>(SendMessageW(m_tree_view, TVM_GETNEXTITEM, TVGN_CARET, 0));
    // The caret item and its ancestors (at most two), with their places
    // among their siblings.
    int places[3] = {-1, -1, -1};
    int depth = 0;
    // places[0] holds the caret's position, then its parent's, then its grandparent's. Positions
    // are counted as preceding siblings. For example, the second text under the first certificate
    // of the third key gives {1, 0, 2} at depth 3, which becomes the path {2, 0, 1}.
    while (item != nullptr && depth < 3) {
        int place = 0;
        for (HTREEITEM before = item;
             (before = reinterpret_cast<HTREEITEM>(SendMessageW(m_tree_view, TVM_GETNEXTITEM, TVGN_PREVIOUS,
                                                                reinterpret_cast<LPARAM>(before)))) != nullptr;) {
            ++place;
        }
        places[depth++] = place;
        item = reinterpret_cast<HTREEITEM>(
            SendMessageW(m_tree_view, TVM_GETNEXTITEM, TVGN_PARENT, reinterpret_cast<LPARAM>(item)));
    }
    // With no caret, or with a parent still left after three levels, the path stays as it was
    // constructed.
    if (depth > 0 && item == nullptr) {
        path.root = places[depth - 1];
        path.cert = depth >= 2 ? places[depth - 2] : -1;
        path.text = depth >= 3 ? places[0] : -1;
    }
    m_tree.Select(path);
    m_selection = m_tree.SelectionOf(path);
    EnableWindow(GetDlgItem(Handle(), IDC_OSTREL_SETTINGS),
                 m_selection.key != 0 && m_cert_classes.HasEnterprise(m_selection.key) ? TRUE : FALSE);
}

// ---- The first-change request ----

void CTokenManagerDlg::PostChangePinRequest(uint32_t version, uint32_t data, uint32_t index) {
    // The request travels as a block under the registered change-PIN message. OnChangePinMessage
    // takes it back and hands it to OnChangePinMsg.
    PostedChangePin* block = new PostedChangePin(ChangePinMessage());
    block->request.version = version;
    block->request.kind = kFirstChange;
    block->request.data = data;
    block->request.index = index;
    PostBlock(0, block);
}

void CTokenManagerDlg::OnChangePinMessage(LPARAM lp) {
    // TakeBlock returns a block only for an lParam that matches one posted under this message. Any
    // other sender's message is only noted.
    std::unique_ptr<PostedBlock> block = TakeBlock(ChangePinMessage(), lp);
    if (block) {
        OnChangePinMsg(&static_cast<PostedChangePin*>(block.get())->request);
    } else {
        NoteForeignMessage("nMSG_CHANGEPIN");  // another program's lParam is never read
    }
}

// Test builds log how many broadcasts were merged into one timer refresh.
void CTokenManagerDlg::NoteBroadcastRefresh(uint32_t broadcasts) {
#ifdef OSTREL_TEST_BUILD
    char line[64];
    snprintf(line, sizeof line, "broadcast-refresh %u\n", static_cast<unsigned>(broadcasts));
    TestRecord(line);
#else
    (void)broadcasts;
#endif
}

// ---- Locks and PIN dialogs ----

void CTokenManagerDlg::ClosePinWindow(HWND window) {
    // Only a dialog of this process is closed.
    DWORD process = 0;
    if (window != nullptr && IsWindow(window) && GetWindowThreadProcessId(window, &process) != 0 &&
        process == GetCurrentProcessId()) {
        // Bounded: a worker that does not answer (its thread stuck before
        // its dialog's loop) must not stop the main thread; the command
        // still reaches the dialog when its thread gets to it.
        DWORD_PTR ignored = 0;
        // The wait is capped at kPinDialogCloseMs, and the result is not used.
        SendMessageTimeoutW(window, WM_COMMAND, kPinDialogCancel, 0, SMTO_NORMAL, kPinDialogCloseMs, &ignored);
    }
}

// Waits without a timeout on the shared mutex from Instance(). WAIT_ABANDONED still grants
// ownership after a holder ended without releasing. Returns 0 on success and an error code
// otherwise. m_tree_depth counts nested holds and is written to the debugger output.
uint32_t CTokenManagerDlg::DevTreeLock() {
    HANDLE mutex = Instance().tree_mutex;
    if (mutex == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    const DWORD rc = WaitForSingleObject(mutex, INFINITE);
    if (rc != WAIT_OBJECT_0 && rc != WAIT_ABANDONED) {
        return GetLastError();
    }
    char line[40];
    snprintf(line, sizeof line, "DevTreeLock:%ld\n", ++m_tree_depth);
    OutputDebugStringA(line);
    return 0;
}

// Must pair with a DevTreeLock that returned 0, as FreshDevice ensures.
void CTokenManagerDlg::DevTreeUnlock() {
    char line[40];
    snprintf(line, sizeof line, "DevTreeUnlock:%ld\n", --m_tree_depth);
    OutputDebugStringA(line);
    ReleaseMutex(Instance().tree_mutex);
}
