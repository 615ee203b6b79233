// The token as read from a card whose files come from the input: the image
// fill (root header, tables, the repair of a torn bitmap write), the
// blocks the token layer loads, the container records, key records and
// certificate blocks, the subject walk of the PIN-cache scan, and key
// generation with its key-file bitmap and image hook.
//
// The slot's transport is a small card: SELECT, READ BINARY and UPDATE
// BINARY (short and long forms) over the input's files, every other
// command answered from a reply record. Input: byte 0 options (bit 0 a
// private image, which re-reads the card's tables on the next operation;
// bits 1-2 the generated pair: none, RSA-1024, RSA-2048, SM2; bits 4-7 its
// key index), byte 1 the number of the one card command that fails (0
// none) and bytes 2-3 its status word (9000: the reply is one byte short,
// or one byte long when it has no data), then records of fid (2), offset
// (2), n (2) and n bytes, all big-endian. A record writes its bytes into
// the file at offset; files are zero elsewhere and as long as the furthest
// record reaches (n 0 sets the length alone). Fid DA00 | tag holds the
// reply (data || SW) to data object tag, EC00 | INS the reply to any other
// command with that instruction.
//
// The section is exactly as large as the card's memory figure asks (a
// figure above 256 KiB meets a smaller one, which the fill refuses), so no
// read or write may leave it. Parsed key records and certificate lengths
// stay within their limits, and every file access reaches the file its
// caller meant (see Send).
#include <string.h>

#include <map>
#include <vector>

#include "ii/slot/token/container.h"
#include "ii/slot/card/hvk_apdu.h"
#include "ii/slot/device/slot_device.h"
#include "ii/slot/slot_ops.h"
#include "ii/slot/slot_status.h"
#include "ii/slot/token/token_image.h"
#include "ii/slot/token/token_keys.h"
#include "ii/slot/token/token_layer.h"
#include "ii/slot/token/token_layout.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

// Slot 11: no other target binds a transport to it.
constexpr uint32_t kSlot = 11;
// Sections above this memory are not allocated: such a card is refused
// with the section error, which is its own path.
constexpr uint32_t kMemoryCap = 1u << 18;
constexpr uint16_t kDataObjectFid = 0xDA00;
constexpr uint16_t kCommandFid = 0xEC00;

struct FakeCard {
    std::map<uint16_t, std::vector<uint8_t>> files;
    uint32_t selected = 0x10000;  // none
    uint32_t commands = 0;
    uint32_t fail_at = 0;
    uint16_t fail_sw = 0;
};

FakeCard g_card;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The reply of a record: its data, and its last two bytes as the status.
uint16_t RecordReply(const std::vector<uint8_t>& rec, std::vector<uint8_t>* data) {
    if (rec.size() < 2) {
        return 0x6F00;
    }
    data->assign(rec.begin(), rec.end() - 2);
    return Be16(rec.data() + rec.size() - 2);
}

// One command as the card answers it, before any injected failure.
uint16_t Answer(const uint8_t* cmd, uint32_t len, std::vector<uint8_t>* data) {
    if (len < 4) {
        return 0x6700;
    }
    uint8_t ins = cmd[1];
    if (cmd[0] == 0x80 && ins == 0x33 && cmd[2] == 0 && cmd[3] == 0 && len >= 6) {
        auto it = g_card.files.find(static_cast<uint16_t>(kDataObjectFid | cmd[5]));
        return it == g_card.files.end() ? 0x6A88 : RecordReply(it->second, data);
    }
    if (ins == 0xA4 && len == 7) {
        uint16_t fid = Be16(cmd + 5);
        bool found = g_card.files.count(fid) != 0 && (fid & 0xFF00) != kDataObjectFid && (fid & 0xFF00) != kCommandFid;
        g_card.selected = found ? fid : 0x10000;
        return found ? 0x9000 : 0x6A82;
    }
    if (ins == 0xB0 || ins == 0xD6) {
        // Short form: one length byte; long form (class 80): 00 and two.
        bool ext = cmd[0] == 0x80;
        if (len < (ext ? 7u : 5u) || (ext && cmd[4] != 0)) {
            return 0x6700;
        }
        uint32_t off = Be16(cmd + 2), n = ext ? Be16(cmd + 5) : cmd[4], body = ext ? 7 : 5;
        auto it = g_card.files.find(static_cast<uint16_t>(g_card.selected));
        if (g_card.selected > 0xFFFF || it == g_card.files.end()) {
            return 0x6986;
        }
        std::vector<uint8_t>& f = it->second;
        if (off + n > f.size()) {
            return 0x6B00;
        }
        if (ins == 0xB0) {
            data->assign(f.begin() + off, f.begin() + off + n);
            return 0x9000;
        }
        if (len != body + n) {
            return 0x6700;
        }
        memcpy(f.data() + off, cmd + body, n);
        return 0x9000;
    }
    auto it = g_card.files.find(static_cast<uint16_t>(kCommandFid | ins));
    return it == g_card.files.end() ? 0x6D00 : RecordReply(it->second, data);
}

// Transport operation 4 of the fake card; the contract of HidCommand. The
// secret area's file is read and written only under secure messaging, the
// root file never: either access meeting the other file means the image's
// idea of the card's selected file went wrong, and the next write would
// land in the wrong file.
uint32_t Send(uint32_t, uint8_t* reply, uint32_t* reply_len, const uint8_t* cmd, uint32_t len, int32_t secure) {
    if (len >= 2 && (cmd[1] == 0xB0 || cmd[1] == 0xD6) &&
        (secure != 0 ? g_card.selected == TOKEN_ROOT_FILE : g_card.selected == TOKEN_SECRET_FILE)) {
        __builtin_trap();
    }
    std::vector<uint8_t> data;
    uint16_t sw = Answer(cmd, len, &data);
    if (++g_card.commands == g_card.fail_at) {
        if (g_card.fail_sw != 0x9000) {
            sw = g_card.fail_sw;
        } else if (data.empty()) {
            data.push_back(0);
        } else {
            data.pop_back();
        }
    }
    uint32_t n = static_cast<uint32_t>(data.size());
    if (n > *reply_len) {
        *reply_len = n;
        return SLOT_E_BUFFER_TOO_SMALL;
    }
    if (n > 0) {
        memcpy(reply, data.data(), n);
    }
    *reply_len = n;
    return CardStatusFromSw(sw);
}

uint32_t NoEnum(HidEnumPort*) { return SLOT_E_NOT_SUPPORTED; }
uint32_t NoConnect(uint32_t, const char*) { return SLOT_OK; }
uint32_t NoDisconnect(uint32_t) { return SLOT_OK; }
uint32_t NoReset(uint32_t, uint8_t*, uint32_t*) { return SLOT_E_NOT_SUPPORTED; }

const HidTransportOps kFakeOps = {NoEnum, NoConnect, NoDisconnect, NoReset, Send};

void Load(const uint8_t* data, size_t size) {
    g_card = FakeCard();
    g_card.fail_at = data[1];
    g_card.fail_sw = Be16(data + 2);
    size_t at = 4;
    while (at + 6 <= size) {
        uint16_t fid = Be16(data + at);
        uint32_t off = Be16(data + at + 2), n = Be16(data + at + 4);
        at += 6;
        if (n > size - at) {
            n = static_cast<uint32_t>(size - at);
        }
        std::vector<uint8_t>& f = g_card.files[fid];
        if (f.size() < off + n) {
            f.resize(off + n);
        }
        if (n > 0) {
            memcpy(f.data() + off, data + at, n);
        }
        at += n;
    }
}

// The card's data memory as its version-number object gives it.
uint32_t CardMemory() {
    auto it = g_card.files.find(static_cast<uint16_t>(kDataObjectFid | 0xB3));
    if (it == g_card.files.end() || it->second.size() < 10) {
        return 0;
    }
    const uint8_t* r = it->second.data();
    return static_cast<uint32_t>(r[6]) << 24 | static_cast<uint32_t>(r[7]) << 16 | r[8] << 8 | r[9];
}

void CheckKey(const RsaKeyRecord& k) {
    bool sm2 = k.bits == (256u | TOKEN_SM2_BITS_FLAG);
    bool rsa = (k.bits == 1024 || k.bits == 2048) && k.exponent_len >= 1 && k.exponent_len <= 4;
    if (!sm2 && !rsa) {
        __builtin_trap();
    }
}

void ReadKeys() {
    for (uint16_t k = 0; k < TOKEN_KEY_INDEXES_MAX; ++k) {
        // Twice: indexes below 8 come from the section's cache the second time.
        for (int pass = 0; pass < 2; ++pass) {
            RsaKeyRecord key;
            if (ReadKeyRecord(kSlot, static_cast<uint16_t>(0x8000 + k), &key) == SLOT_OK) {
                CheckKey(key);
            }
        }
    }
}

void ReadContainers() {
    ContainerInfo list[CONTAINER_ENUM_MAX];
    uint32_t count = 0;
    if (ContainerEnum(kSlot, list, &count) != SLOT_OK) {
        return;
    }
    if (count > CONTAINER_ENUM_MAX) {
        __builtin_trap();
    }
    for (uint32_t i = 0; i < count; ++i) {
        for (uint32_t spec : {CONTAINER_EXCHANGE, CONTAINER_SIGNATURE}) {
            uint8_t index = static_cast<uint8_t>(i);
            uint32_t len = 0;
            if (ContainerReadCert(kSlot, index, spec, nullptr, &len) == SLOT_OK) {
                if (len > TOKEN_CERT_BYTES) {
                    __builtin_trap();
                }
                std::vector<uint8_t> cert(len);
                (void)ContainerReadCert(kSlot, index, spec, cert.data(), &len);
            }
            RsaKeyRecord key;
            if (ContainerReadPubKey(kSlot, index, spec, &key) == SLOT_OK) {
                CheckKey(key);
            }
            // The certificate blob lives in the public area, the private-key
            // blob in the secret one.
            for (auto read : {ContainerReadCertBlob, ContainerReadPriKeyBlob}) {
                len = 0;
                if (read(kSlot, index, spec, nullptr, &len) == SLOT_OK && len <= 0xFFFF) {
                    std::vector<uint8_t> blob(len);
                    (void)read(kSlot, index, spec, blob.data(), &len);
                }
            }
        }
    }
}

void ReadCertificateBlocks() {
    TokenCertDirectory dir;
    if (ReadCertDirectory(kSlot, &dir) != SLOT_OK) {
        return;
    }
    for (uint32_t e = 1; e <= dir.count; ++e) {
        uint32_t len = TokenLe32(dir.entry[e - 1].length);
        if (len > TOKEN_CERT_BYTES) {
            __builtin_trap();
        }
        std::vector<uint8_t> cert(len);
        (void)ReadCertBlocks(kSlot, e, cert.data(), len);
    }
}

// Whether a generation was asked for.
bool GenerateKey(uint8_t options) {
    static const uint32_t kBits[] = {0, 1024, 2048, 256};
    uint32_t bits = kBits[(options >> 1) & 3];
    if (bits == 0) {
        return false;
    }
    uint16_t k = static_cast<uint16_t>(options >> 4);
    CosPublicKey key;
    if (HvkGenKeyPair(kSlot, bits, static_cast<uint16_t>(0x8000 + k), static_cast<uint16_t>(0x9000 + k), &key) ==
        SLOT_OK) {
        RsaKeyRecord rec;
        if (ReadKeyRecord(kSlot, static_cast<uint16_t>(0x8000 + k), &rec) == SLOT_OK) {
            CheckKey(rec);
        }
    }
    return true;
}

}  // namespace

II_FUZZ_TARGET(token_card) {
    if (size < 4) {
        return 0;
    }
    Load(data, size);
    uint32_t memory = CardMemory();
    memory = memory < kMemoryCap ? memory : kMemoryCap;
    std::vector<uint8_t> section(memory + SLOT_IMAGE_EXTRA, 0);
    DeviceRecord* rec = SlotRecord(kSlot);
    memset(rec, 0, sizeof *rec);
    rec->info.state = SLOT_STATE_PRESENT;
    rec->ops = &kFakeOps;
    uint32_t shared = (data[0] & 1) != 0 ? 0 : 1;
    if (TokenImageAttach(kSlot, section.data(), static_cast<uint32_t>(section.size()), memory, shared) != SLOT_OK) {
        return 0;
    }
    uint8_t params[TOKEN_DEVICE_PARAMS];
    if (CreateShareMemoryFile(kSlot, params) == SLOT_OK && TokenImageGeometry(kSlot) != nullptr) {
        uint8_t header[TOKEN_HEADER_LEN];
        (void)TokenReadHeader(kSlot, header);
        ReadKeys();
        ReadCertificateBlocks();
        SlotOpsReset(kSlot);
        SlotScanContainers(kSlot);
        SlotOpsReset(kSlot);
        ReadContainers();
        // Key generation selects the root file on the card behind the
        // image's back; the containers are read again after it (a private
        // image first fills again from the card over the filled section).
        if (GenerateKey(data[0]) && (shared != 0 || TokenImageBeginOperation(kSlot) == SLOT_OK) &&
            TokenImageGeometry(kSlot) != nullptr) {
            ReadContainers();
        }
    }
    TokenImageDetach(kSlot);
    memset(rec, 0, sizeof *rec);
    // The card goes with the input: libFuzzer then sees as many frees as
    // allocations and has no leak to look for.
    g_card = FakeCard();
    return 0;
}
