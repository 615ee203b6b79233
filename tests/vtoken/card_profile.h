// Card-side choices of the virtual II token: every value here is one the
// host protocol leaves to the card. CARD.md explains the behaviour around
// them. Shared host/card identifiers live in libs/config/device_ids.h.
#ifndef VTOKEN_CARD_PROFILE_H
#define VTOKEN_CARD_PROFILE_H

#include <stddef.h>
#include <stdint.h>

#include "libs/config/builtin_keys.h"

namespace vtoken {

// Card versions of the three profiles (reply of data object BD).
constexpr uint16_t kVersionA = 0x0101;  // RSA channel, MD5/3DES PINs, host-built image
constexpr uint16_t kVersionB = 0x0201;  // RSA channel, SM3/SM4 PINs, card-built image
constexpr uint16_t kVersionC = 0x0202;  // as B with the SM2 channel
constexpr uint16_t kVersionSm2Channel = 0x0202;
constexpr uint16_t kVersionNewPins = 0x0200;

// Data object B3 08: OS build and data memory M.
constexpr uint32_t kOsBuild = 0x20240001;
constexpr uint32_t kDataMemory = 0x00010000;
// Data object B6 0C: the two u16 before the 8 id bytes.
constexpr uint8_t kDeviceIdPrefix[4] = {0x00, 0x01, 0x00, 0x08};
// Data object BB 0A defaults.
constexpr uint16_t kReadBlock = 0x0800;
constexpr uint16_t kWriteBlock = 0x0800;
constexpr uint8_t kExtByte = 0x80;

// Charset / language defaults and their upper bound.
constexpr uint8_t kDefaultCharset = 0;
constexpr uint8_t kDefaultLanguage = 1;
constexpr uint8_t kMaxCharsetLanguage = 2;
constexpr uint16_t kDefaultButtonTimeoutS = 120;

// Files present from manufacture and their sizes.
constexpr uint16_t kFidRoot = 0x3C7A;
constexpr uint16_t kFidSecret = 0x1000;
constexpr uint16_t kFidCertBlocks = 0x5555;
constexpr uint16_t kFidPublicKey0 = 0x8000;
constexpr uint16_t kFidPrivateKey0 = 0x9000;
constexpr size_t kKeySlots = 16;
constexpr size_t kRootSize = 15521;
constexpr size_t kSecretSize = 3072;
constexpr size_t kCertBlocksSize = 16384;
constexpr size_t kPublicKeyFileSize = 264;
constexpr size_t kPrivateKeyFileSize = 644;

// The files fill 49,505 bytes of M, leaving 16,031 free (B3 04).
static_assert(kRootSize + kSecretSize + kCertBlocksSize + kKeySlots * (kPublicKeyFileSize + kPrivateKeyFileSize) ==
                  49505,
              "card file sizes");
static_assert(kDataMemory - 49505 == 16031, "free card bytes");

// PINs: id 1 user, id 2 security officer.
constexpr const char* kFactoryPin = "tarnwick";
constexpr uint8_t kMaxTries = 6;
constexpr uint8_t kButtonAfterTriesLeft = 3;  // ask for the button at <= 3 left

// Private key record tags (RSA from the host's record format; SM2 ours).
constexpr uint8_t kRsaPrivateTag = 0x85;
constexpr uint8_t kSm2PrivateRecord[4] = {0x86, 0x01, 0x00, 0x01};
constexpr uint8_t kSm2PublicRecord[4] = {0x03, 0x01, 0x00, 0x01};

// Prompt codes of button status frames.
constexpr uint8_t kPromptPinChange = 130;
constexpr uint8_t kPromptConfirm = 131;
constexpr uint8_t kPromptErase = 132;
constexpr uint8_t kPromptPersonalise = 133;
// Confirmed signing below 0x0200: the host's countdown is the user's cue,
// so this code asks the host to show nothing of its own.
constexpr uint8_t kPromptQuiet = 135;
constexpr uint8_t kPromptKeyWaiting = 138;
constexpr uint8_t kPromptPinErrors = 0x90;  // | tries left

// Status frame forms (byte 7).
constexpr uint8_t kStatusButton = 0x00;
constexpr uint8_t kStatusBusy = 0x60;
constexpr uint8_t kStatusNeutral = 0x01;

// Secure-messaging sessions kept per card (least recently used evicted).
constexpr size_t kMaxSessions = 32;

// Largest reply frame and reply payload.
constexpr size_t kMaxReplyFrame = 2064;
constexpr size_t kMaxReplyPayload = kMaxReplyFrame - 3;
// Largest command frame accepted (report id 54).
constexpr size_t kMaxCommandFrame = 4112;

// GET CHALLENGE lengths accepted.
constexpr size_t kMinChallenge = 1;
constexpr size_t kMaxChallenge = 32;

// Test maker SM2 key pair; a test key of this project only: it signs the
// key record of every virtual token's device key. The host trusts it only
// where a test installs it (BuiltinKeyOverride of kBuiltinMakerPublicKey,
// or the MakerPublicKey configuration value); shipped builds carry another
// built-in key.
constexpr uint8_t kTestMakerPublicKey[64] = {
    0xa2, 0x04, 0x73, 0x8d, 0xac, 0x53, 0x30, 0x4f, 0x25, 0x40, 0x71, 0xd4, 0x72, 0x3f, 0x37, 0x13,
    0x19, 0x42, 0xaf, 0x15, 0xfe, 0x5b, 0x58, 0x43, 0x67, 0x5c, 0x3f, 0xea, 0x76, 0x79, 0xc1, 0x2b,
    0x03, 0x99, 0x3b, 0xeb, 0xa4, 0x90, 0x99, 0x3b, 0x46, 0xe2, 0x84, 0x2c, 0xe0, 0x77, 0x13, 0x59,
    0x20, 0x05, 0xd5, 0xbb, 0xa9, 0x5e, 0xdd, 0x54, 0x07, 0x23, 0xa7, 0x05, 0x40, 0x92, 0xfd, 0x53};
constexpr uint8_t kTestMakerPrivateKey[32] = {
    0x53, 0x2f, 0x5a, 0xd5, 0x9c, 0xb8, 0x0d, 0xa3, 0x43, 0x16, 0x96, 0xaa, 0x1e, 0xe3, 0x57, 0xdb,
    0x62, 0xa2, 0x97, 0xee, 0x33, 0x7c, 0x8a, 0x4c, 0x5d, 0x8f, 0x81, 0x43, 0xa6, 0x62, 0x31, 0xcb};

// Key-installation default transport key (key id 0 with kind 0).
constexpr uint8_t kDefaultTransportKeyByte = 0x5A;

// Card key types of key installation (header byte 3) used by 80 F8.
constexpr uint8_t kKeyType3Des2 = 0;
constexpr uint8_t kKeyTypeDes = 1;
constexpr uint8_t kKeyTypeSm4Standin = 2;

// Root header values the card writes at personalisation (versions >= 0x0200).
constexpr const char* kCardLabel = "VToken";
constexpr const char* kRootName = "HvkToken";
constexpr uint32_t kHeaderFlags = 0x0088040D;
// Entries of each object index file (F00A, F00B, F009) the card lays out:
// F001 bytes 41, 42 and 43.
constexpr uint8_t kObjectIndexCount = 4;

}  // namespace vtoken

// Older name of BuiltinKeyOverride(kBuiltinMakerPublicKey, ...), kept for
// test programs that still call it; new code calls BuiltinKeyOverride.
inline uint32_t SecureChannelSetMakerKey(const uint8_t* key, uint32_t len) {
    return BuiltinKeyOverride(kBuiltinMakerPublicKey, key, len);
}

#endif
