// Registering the selected certificate in the user's "MY" store and
// showing it in the system's viewer.
//
// Keys are found by their slot id (the key item's data): an II key by its
// record in the 12-record table, a V2.0 key by the table entry of that
// slot, a V1.0 key by its place in the slot table. A certificate that
// cannot be read ends a command silently; bytes that are not one whole
// certificate are not shown, and the store writer refuses them (the
// failure message).
#include "tools/ostrel/main_dialog.h"

#include <shellapi.h>
#include <string.h>

#include <algorithm>

#include "tools/common/cert_registration.h"
#include "tools/ostrel/ui_texts.h"

namespace {

const uint32_t kV1NameBuffer = 65;
const char kV1ProviderName[] = "Dalvern CSP for RVLT v1.0";
// GetTempFileNameW's names already taken by a .cer of ours or another
// program's: tried again with the next name, up to this many times.
const int kTempNameTries = 16;

std::string NameText(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

// A fresh .cer in the temporary folder, created: the name GetTempFileNameW
// made with the prefix "Cert" ("Cer" and a hexadecimal number: it keeps
// three characters of a prefix), its extension replaced; the ".tmp" files
// it made are deleted again. INVALID_HANDLE_VALUE when none could be made.
HANDLE CreateCertFile(std::wstring* path) {
    wchar_t folder[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathW(MAX_PATH + 1, folder);
    if (n == 0 || n > MAX_PATH) {
        return INVALID_HANDLE_VALUE;
    }
    std::vector<std::wstring> made;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int i = 0; i < kTempNameTries && file == INVALID_HANDLE_VALUE; ++i) {
        wchar_t name[MAX_PATH] = {};
        if (GetTempFileNameW(folder, L"Cert", 0, name) == 0) {
            break;
        }
        made.push_back(name);
        std::wstring cer = name;
        // Only the file name's extension: a dot in a folder's name (a user
        // name such as "first.last") stays where it is.
        const size_t slash = cer.find_last_of(L"\\/");
        const size_t dot = cer.find_last_of(L'.');
        if (dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash)) {
            cer.erase(dot);
        }
        cer += L".cer";
        file = CreateFileW(cer.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            *path = cer;
        }
    }
    // Each ".tmp" stays until the names after it are made, so that no name
    // comes twice.
    for (const std::wstring& tmp : made) {
        DeleteFileW(tmp.c_str());
    }
    return file;
}

}  // namespace

bool CTokenManagerDlg::CertificateToUse(bool pick_key, uint32_t* key, uint32_t* cert_data) {
    if (pick_key && m_selection.key == 0 && m_tree_view != nullptr) {
        // No key selected: the caret item, else the first root, selected.
        HTREEITEM item = reinterpret_cast<HTREEITEM>(SendMessageW(m_tree_view, TVM_GETNEXTITEM, TVGN_CARET, 0));
        if (item == nullptr) {
            item = reinterpret_cast<HTREEITEM>(SendMessageW(m_tree_view, TVM_GETNEXTITEM, TVGN_ROOT, 0));
            if (item != nullptr) {
                SendMessageW(m_tree_view, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item));
            }
        }
        OnTreeSelChanged();
    }
    const KeyTreeModel::Path path = m_tree.Selected();
    const std::vector<KeyTreeNode>& roots = m_tree.Roots();
    if (m_selection.key == 0 || path.root < 0 || static_cast<size_t>(path.root) >= roots.size()) {
        return false;
    }
    const KeyTreeNode& root = roots[static_cast<size_t>(path.root)];
    if (m_selection.has_cert && path.cert >= 0 && static_cast<size_t>(path.cert) < root.children.size()) {
        *cert_data = root.children[static_cast<size_t>(path.cert)].data;
    } else if (pick_key && !root.children.empty()) {
        *cert_data = root.children[0].data;
    } else {
        return false;
    }
    *key = root.data;
    return true;
}

bool CTokenManagerDlg::ReadCertificateOf(uint32_t key, uint32_t cert_data, CertificateCopy* out) {
    CertificateCopy copy;
    if (IsV1Item(key)) {
        const CK_SLOT_ID slot = SlotOfV1Item(key);
        if (std::find(m_v1_slots, m_v1_slots + m_v1_count, slot) == m_v1_slots + m_v1_count) {
            return false;
        }
        copy.der.assign(kCertBuffer, 0);
        uint32_t length = kCertBuffer;
        char name[kV1NameBuffer] = {};
        if (ReadCertV1(slot, cert_data, copy.der.data(), &length, name, sizeof name, &copy.key_spec) != CKR_OK ||
            length > kCertBuffer) {
            return false;
        }
        copy.der.resize(length);
        copy.container = name;
        copy.provider = kV1ProviderName;
    } else if (IsV2Item(key)) {
        const uint32_t slot = SlotOfV2Item(key);
        auto it = std::find_if(m_v2_keys.begin(), m_v2_keys.end(),
                               [&](const V2KeyEntry& entry) { return entry.slot_id == slot; });
        if (it == m_v2_keys.end() || it->record.present == 0 || m_v2_table.ReadCert == nullptr ||
            m_v2_table.ContainerName == nullptr || m_v2_table.Lock == nullptr || m_v2_table.Lock(0) != 0) {
            return false;
        }
        const uint32_t container = ContainerOfCertItem(cert_data);
        copy.key_spec = KeySpecOfCertItem(cert_data);
        copy.der.assign(kCertBuffer, 0);
        uint32_t length = kCertBuffer;
        char name[DVCSP_NAME_BUFFER + 1] = {};
        const bool read = m_v2_table.ReadCert(slot, container, copy.key_spec, copy.der.data(), &length) == 0 &&
                          length <= kCertBuffer && m_v2_table.ContainerName(slot, container, name) == 0;
        m_v2_table.Unlock(0);
        if (!read) {
            return false;
        }
        copy.der.resize(length);
        copy.container = NameText(name, DVCSP_NAME_BUFFER);
        copy.provider = DVCSP_PROVIDER_NAME;
    } else if (IsIIItem(key)) {
        const uint32_t slot = SlotOfIIItem(key);
        const IISlotRecord* record = SlotRecordOfII(&m_ii_table, slot);
        const uint32_t container = ContainerOfCertItem(cert_data);
        if (record == nullptr || record->slot_id != static_cast<int32_t>(slot) ||
            container >= record->container_count || container >= record->containers.size() ||
            container >= record->cert_cache.size()) {
            return false;
        }
        const ContainerInfo& row = record->containers[container];
        const IICertCacheEntry& cached = record->cert_cache[container];
        copy.key_spec = KeySpecOfCertItem(cert_data) == 2 ? 2u : 1u;
        copy.der = copy.key_spec == 2 ? cached.sig_cert : cached.exch_cert;
        if (copy.der.empty()) {
            return false;  // the key did not give it at the last refresh
        }
        copy.sm2 = (copy.key_spec == 2 ? row.sig_sm2 : row.exch_sm2) == 1;
        copy.container = NameText(row.name, sizeof row.name);
        copy.provider = II_PROVIDER_NAME;
    } else {
        return false;
    }
    *out = std::move(copy);
    return true;
}

void CTokenManagerDlg::OnRegisterCert() {
    uint32_t key = 0;
    uint32_t cert_data = 0;
    CertificateCopy cert;
    // A certificate without its container's name would be registered
    // against the provider's default container, another key or none: it
    // ends the command as a failed read does (a V1.0 label longer than
    // its buffer is not given).
    if (CertificateToUse(true, &key, &cert_data) && ReadCertificateOf(key, cert_data, &cert) &&
        !cert.container.empty()) {
        const std::wstring caption = UiText(kTextMessageCaption);
        if (cert.sm2) {
            SkinMessageBox(UiText(kTextNoNeedRegister).c_str(), caption.c_str(), MB_ICONINFORMATION, Handle());
        } else if (AddCertToStore(cert.der.data(), static_cast<uint32_t>(cert.der.size()), cert.key_spec,
                                  cert.container.c_str(), cert.provider, nullptr, nullptr) != 0) {
            SkinMessageBox(UiText(kTextRegisterFailed).c_str(), caption.c_str(), MB_ICONHAND, Handle());
        } else {
            SkinMessageBox(UiText(kTextRegistered).c_str(), caption.c_str(), MB_ICONINFORMATION, Handle());
        }
    }
    SetFocus(m_tree_view);
}

void CTokenManagerDlg::ShowCertificate() {
    uint32_t key = 0;
    uint32_t cert_data = 0;
    CertificateCopy cert;
    if (!CertificateToUse(false, &key, &cert_data) || !ReadCertificateOf(key, cert_data, &cert) ||
        !IsWholeCertificate(cert.der.data(), static_cast<uint32_t>(cert.der.size()))) {
        return;
    }
    std::wstring path;
    HANDLE file = CreateCertFile(&path);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD written = 0;
    const bool whole = WriteFile(file, cert.der.data(), static_cast<DWORD>(cert.der.size()), &written, nullptr) &&
                       written == cert.der.size();
    CloseHandle(file);
    if (!whole) {
        DeleteFileW(path.c_str());
        return;
    }
    m_shown_files.push_back(path);
    ShellExecuteW(Handle(), L"open", path.c_str(), nullptr, nullptr, SW_SHOW);
}

void CTokenManagerDlg::DeleteShownCertificates() {
    // A viewer that still holds its file keeps it; the rest go.
    for (const std::wstring& path : m_shown_files) {
        DeleteFileW(path.c_str());
    }
    m_shown_files.clear();
}
