#include "controls/keyaccess/key_access.h"

#include <wincrypt.h>

#include <string.h>
#include <wchar.h>

#include <vector>

#include "controls/keyaccess/name_list.h"
#include "controls/keyaccess/serial_field.h"
#include "tools/common/ii_slot_client.h"
#include "tools/common/module_folder.h"

namespace {

// Every slot list of the layer goes into an array this long: the II
// library lists at most 12 ids, the V2.0 library is told the room.
enum : uint32_t { kIdRoom = 16 };
// ContainerEnum writes at most this many records.
enum : uint32_t { kContainerRoom = 16 };
// The most a certificate record of an II container may claim before the
// read; the token's certificate file is smaller than this.
enum : uint32_t { kMaxCertificateLength = 65536 };
// The certificate buffer of a CryptoAPI container.
enum : DWORD { kContainerCertificateBytes = 5120 };
// Name buffers, in wide characters.
enum : DWORD { kNameChars = 1024 };

enum : uint32_t { kFailed = 1 };

enum : uint32_t { kSpecExchange = 1, kSpecSignature = 2 };
enum : uint32_t { kDeleteExchange = 0x31, kDeleteSignature = 0x32 };

// The SM-algorithm probe: the card's version data object.
const uint8_t kVersionCommand[] = {0x80, 0x33, 0x00, 0x00, 0x04, 0xBD, 0x02, 0x00, 0x01};
enum : uint32_t { kVersionResponseRoom = 100 };
enum : uint16_t { kSmCardVersion = 0x0200 };

// ---- II slot walks ----

// The loader and the slot list into ids; a count beyond the array is a
// failed call.
uint32_t LoadAndList(uint32_t (&ids)[kIdRoom], uint32_t* n) {
    uint32_t rc = LoadSlotFunctionList();
    if (rc != 0) {
        return rc;
    }
    *n = 0;
    rc = IIGetSlotList(ids, n);
    if (rc == 0 && *n > kIdRoom) {
        rc = kFailed;
    }
    return rc;
}

// The walks' form of the list: the count first, then the ids. *n = 0 on
// any failure.
uint32_t LoadAndListCounted(uint32_t (&ids)[kIdRoom], uint32_t* n) {
    *n = 0;
    uint32_t rc = LoadSlotFunctionList();
    if (rc == 0) {
        rc = IIGetSlotList(nullptr, n);
    }
    if (rc == 0 && *n > 0) {
        rc = IIGetSlotList(ids, n);
    }
    if (rc == 0 && *n > kIdRoom) {
        rc = kFailed;
    }
    if (rc != 0) {
        *n = 0;
    }
    return rc;
}

// The slot's record; *present when the call worked and the state byte is
// non-zero.
uint32_t ReadSlot(uint32_t slot, SlotInfo* info, bool* present) {
    memset(info, 0, sizeof *info);
    const uint32_t rc = IIGetSlotInfo(slot, info);
    *present = rc == 0 && info->state != 0;
    return rc;
}

// The loader, the slot list and the slots holding a token: *count of
// them, *first the first one's id. A slot whose record cannot be read
// counts as empty.
uint32_t FindPresent(int* count, uint32_t* first) {
    *count = 0;
    uint32_t ids[kIdRoom];
    uint32_t n = 0;
    const uint32_t rc = LoadAndList(ids, &n);
    if (rc != 0) {
        return rc;
    }
    for (uint32_t i = 0; i < n; ++i) {
        SlotInfo info;
        bool present = false;
        ReadSlot(ids[i], &info, &present);
        if (present && (*count)++ == 0) {
            *first = ids[i];
        }
    }
    return 0;
}

// The containers of a present slot after a connect: *n records.
uint32_t ReadContainers(uint32_t slot, ContainerInfo (&rows)[kContainerRoom], uint32_t* n) {
    *n = 0;
    uint32_t rc = IIConnect(slot, 0);
    if (rc == 0) {
        rc = IIEnumContainers(slot, nullptr, n);
    }
    if (rc == 0 && *n > kContainerRoom) {
        rc = kFailed;
    }
    if (rc == 0 && *n > 0) {
        memset(rows, 0, sizeof rows);
        rc = IIEnumContainers(slot, rows, n);
    }
    if (rc == 0 && *n > kContainerRoom) {
        rc = kFailed;
    }
    if (rc != 0) {
        *n = 0;
    }
    return rc;
}

// Whether a pair of the record holds a certificate, and its length.
bool PairCertificate(const ContainerInfo& row, uint32_t spec, uint32_t* length) {
    if (spec == kSpecExchange) {
        *length = row.exch_cert_len;
        return row.exch_cert_flags != 0;
    }
    *length = row.sig_cert_len;
    return row.sig_cert_flags != 0;
}

// Reads the pair's certificate (the record's length + 1 bytes of room) and
// names it. *rc is the read's result; false when the read or the naming
// failed (then name is empty).
bool NamePairCertificate(uint32_t slot, uint8_t index, uint32_t spec, uint32_t record_length, wchar_t* name,
                         uint32_t* rc) {
    name[0] = 0;
    *rc = kFailed;
    if (record_length == 0 || record_length > kMaxCertificateLength) {
        return false;
    }
    std::vector<uint8_t> der(record_length + 1u);
    uint32_t length = record_length + 1u;
    *rc = IIReadCert(slot, index, spec, der.data(), &length);
    if (*rc != 0 || length == 0 || length > der.size()) {
        if (*rc == 0) {
            *rc = kFailed;
        }
        return false;
    }
    DWORD count = kNameChars;
    if (!GetCertificateCommonName(der.data(), length, name, &count)) {
        name[0] = 0;
        return false;
    }
    name[kNameChars - 1] = 0;
    return true;
}

}  // namespace

// ---- II keys ----

bool IsSecondGenKeyPresent() {
    int count = 0;
    uint32_t first = 0;
    return FindPresent(&count, &first) == 0 && count > 0;
}

int CountSecondGenKeys(int* count) {
    if (count == nullptr) {
        return 7;
    }
    int present = 0;
    uint32_t first = 0;
    const uint32_t rc = FindPresent(&present, &first);
    if (rc != 0) {
        return static_cast<int>(rc);
    }
    *count = present;
    return 0;
}

int ProbeSmAlgorithmSupport(int* supported) {
    if (supported == nullptr) {
        return 1;
    }
    *supported = 0;
    int present = 0;
    uint32_t slot = 0;
    const uint32_t listed = FindPresent(&present, &slot);
    if (listed != 0) {
        return static_cast<int>(listed);
    }
    // The probe answers for one key only: with several the caller could not
    // tell which one it heard.
    if (present > 1) {
        return 10;
    }
    if (present == 0) {
        return 3;
    }
    if (IILock(slot) != 0) {
        return 1;
    }
    int result = 1;
    if (IIConnect(slot, 0) == 0) {
        uint8_t response[kVersionResponseRoom] = {};
        uint32_t length = kVersionResponseRoom;
        const uint32_t rc = IITransmit(slot, kVersionCommand, sizeof kVersionCommand, response, &length, 0);
        if (rc == 0 && length >= 4 && length <= kVersionResponseRoom) {
            const uint16_t version = static_cast<uint16_t>((response[2] << 8) | response[3]);
            *supported = version >= kSmCardVersion ? 1 : 0;
            result = 0;
        }
    }
    IIUnlock(slot);
    return result;
}

int CollectSecondGenCertificateNames(NameList* list, int* count) {
    if (count == nullptr || list == nullptr) {
        return -1;
    }
    int counter = 0;
    uint32_t ids[kIdRoom];
    uint32_t n = 0;
    uint32_t last = LoadAndListCounted(ids, &n);
    wchar_t name[kNameChars];
    for (uint32_t i = 0; i < n; ++i) {
        SlotInfo info;
        bool present = false;
        last = ReadSlot(ids[i], &info, &present);
        if (last != 0) {
            break;
        }
        if (!present) {
            continue;
        }
        // The token's card traffic under the device lock, as every other
        // reader of the keys does: two walks at once (a page's calls on
        // several threads, the registrar) would otherwise take each other's
        // replies, and the loser waits out the library's long deadline.
        last = IILock(0);
        if (last != 0) {
            continue;
        }
        ContainerInfo rows[kContainerRoom];
        uint32_t rows_n = 0;
        last = ReadContainers(ids[i], rows, &rows_n);
        if (last != 0) {
            IIUnlock(0);
            // The next token may still answer; the walk's result says this
            // one did not unless a later call works.
            continue;
        }
        for (uint32_t c = 0; c < rows_n; ++c) {
            const uint32_t specs[] = {kSpecExchange, kSpecSignature};
            for (uint32_t spec : specs) {
                uint32_t record_length = 0;
                if (!PairCertificate(rows[c], spec, &record_length)) {
                    continue;
                }
                if (!NamePairCertificate(ids[i], static_cast<uint8_t>(c), spec, record_length, name, &last)) {
                    if (spec == kSpecExchange) {
                        break;
                    }
                    continue;
                }
                // An empty subject would make an empty field, which the list
                // refuses as a cut: it is left out and not counted.
                const size_t length = wcsnlen(name, kNameChars);
                if (length == 0) {
                    continue;
                }
                list->Append(name, length);
                ++counter;
            }
        }
        IIUnlock(0);
    }
    *count = counter;
    return static_cast<int>(last);
}

int DeleteSecondGenCertificateByName(const wchar_t* name) {
    if (name == nullptr) {
        return 7;
    }
    bool no_token = true;
    bool no_certificate = true;
    bool no_match = true;
    uint32_t ids[kIdRoom];
    uint32_t n = 0;
    uint32_t last = LoadAndListCounted(ids, &n);
    if (last != 0 || n == 0) {
        return 3;
    }
    wchar_t found[kNameChars];
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t slot = ids[i];
        SlotInfo info;
        bool present = false;
        last = ReadSlot(slot, &info, &present);
        if (last != 0) {
            break;
        }
        if (!present) {
            continue;
        }
        no_token = false;
        // The card is read under the device lock, as the name walk reads
        // it; the lock is given back before each PIN dialog, which waits
        // for the user.
        ContainerInfo rows[kContainerRoom];
        uint32_t rows_n = 0;
        last = IILock(0);
        if (last != 0) {
            continue;
        }
        last = ReadContainers(slot, rows, &rows_n);
        IIUnlock(0);
        if (last != 0) {
            continue;
        }
        for (uint32_t c = 0; c < rows_n; ++c) {
            const uint8_t index = static_cast<uint8_t>(c);
            const uint32_t specs[] = {kSpecExchange, kSpecSignature};
            for (uint32_t spec : specs) {
                uint32_t record_length = 0;
                if (!PairCertificate(rows[c], spec, &record_length)) {
                    continue;
                }
                no_certificate = false;
                last = IILock(0);
                if (last != 0) {
                    continue;
                }
                const bool named = NamePairCertificate(slot, index, spec, record_length, found, &last);
                IIUnlock(0);
                if (!named) {
                    continue;
                }
                if (lstrcmpW(found, name) != 0) {
                    continue;
                }
                no_match = false;
                // One PIN verification for each pair deleted: the user
                // confirms every deletion.
                if (IIUIVerifyUserPin(slot) != 0) {
                    return 2;
                }
                // A delete without the device lock could meet another
                // program's write: none is tried.
                if (IILock(0) != 0) {
                    return 2;
                }
                const uint32_t deleted =
                    IIDeleteContainer(slot, index, spec == kSpecExchange ? kDeleteExchange : kDeleteSignature);
                last = IIUnlock(0);
                if (deleted != 0) {
                    return 2;
                }
            }
        }
    }
    return DeleteWalkResult(no_token, no_certificate, no_match, last);
}

// ---- Serial numbers ----

int GetSerialFromSlotTable(char* out, int len) {
    if (out == nullptr || len <= 0) {
        return 7;
    }
    out[0] = 0;
    uint32_t ids[kIdRoom];
    uint32_t n = 0;
    uint32_t rc = LoadAndList(ids, &n);
    if (rc != 0) {
        return static_cast<int>(rc);
    }
    for (uint32_t i = 0; i < n; ++i) {
        SlotInfo info;
        bool present = false;
        rc = ReadSlot(ids[i], &info, &present);
        if (rc != 0) {
            return static_cast<int>(rc);
        }
        if (!present) {
            continue;
        }
        // The serial is in the record only once the token was opened; the
        // opening talks to the card, under the device lock.
        rc = IILock(0);
        if (rc != 0) {
            return static_cast<int>(rc);
        }
        rc = IIConnect(ids[i], 0);
        IIUnlock(0);
        if (rc == 0) {
            rc = ReadSlot(ids[i], &info, &present);
        }
        if (rc != 0) {
            return static_cast<int>(rc);
        }
        return CopySerialField(info.serial, sizeof info.serial, out, len);
    }
    return 3;
}

// ---- Certificate names ----

bool GetCertificateCommonName(const BYTE* der, DWORD derLength, wchar_t* name, DWORD* count) {
    if (der == nullptr || count == nullptr || derLength == 0) {
        return false;
    }
    PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der, derLength);
    if (ctx == nullptr) {
        return false;
    }
    bool ok = false;
    const DWORD size = CertGetNameStringW(ctx, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    if (size > 0) {
        if (name == nullptr) {
            *count = size;
            ok = true;
        } else if (*count >= size) {
            const DWORD written = CertGetNameStringW(ctx, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, *count);
            if (written > 0 && written <= *count) {
                name[written - 1] = 0;
                *count = written;
                ok = true;
            }
        }
    }
    CertFreeCertificateContext(ctx);
    return ok;
}

bool GetContainerCertificateName(const char* provider, const char* container, wchar_t* name, DWORD* count) {
    if (provider == nullptr || container == nullptr || count == nullptr) {
        return false;
    }
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, container, provider, PROV_RSA_FULL, 0)) {
        return false;
    }
    bool ok = false;
    HCRYPTKEY key = 0;
    if (CryptGetUserKey(prov, AT_KEYEXCHANGE, &key) || CryptGetUserKey(prov, AT_SIGNATURE, &key)) {
        std::vector<BYTE> der(kContainerCertificateBytes);
        DWORD length = kContainerCertificateBytes;
        if (CryptGetKeyParam(key, KP_CERTIFICATE, der.data(), &length, 0) && length > 0 &&
            length <= kContainerCertificateBytes) {
            ok = GetCertificateCommonName(der.data(), length, name, count);
        }
        CryptDestroyKey(key);
    }
    CryptReleaseContext(prov, 0);
    return ok;
}
