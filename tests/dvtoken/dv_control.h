// Test control of the stand-in token: changes made to the device store
// directly, never through the token API. dvtokenctl is a command line over
// these functions; test programs link them too.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "legacy/services/token_api.h"

namespace dvsim {

// Test PINs of the fixture tokens (never a default of the module).
#define DVSIM_USER_PIN "11223344"
#define DVSIM_SO_PIN "88776655"
enum : uint8_t { kFixtureTries = 14, kFixtureEntries = 32 };
#define DVSIM_SERIAL_PREFIX "DVTK100"
#define DVSIM_LABEL "DVSIM TOKEN"

// Creates the directory (when missing) and an empty topology.
bool CreateStore(const std::string& dir);

// Lays out token n from a template and plugs it (silently):
//   "pkcs"   the PKCS application with the test PINs, its 64-byte header
//            0x4E01 and an empty 32-entry directory 0x4E02
//   "csp"    only the older CSP application
//   "blank"  no application
//   "v4"     as "pkcs" with data-format version 4
//   "corrupt-count"  header entry count 65
//   "corrupt-ids"    an entry in use whose file ids lie outside 0x5000-0x50F5
//   "corrupt-lengths" an entry whose lengths exceed its files
//   "corrupt-states" entries in states 2, 3 and 4
// serial "" = DVSIM_SERIAL_PREFIX and 9 digits from n.
bool InitToken(const std::string& dir, uint32_t n, const std::string& tmpl, const std::string& serial);

// Topology changes (generation + 1). Exchange also lays out a new "pkcs"
// token under a new serial ("" = the next unused one).
bool Plug(const std::string& dir, uint32_t n);
bool Unplug(const std::string& dir, uint32_t n);
bool Exchange(const std::string& dir, uint32_t n, const std::string& serial);

bool SetTries(const std::string& dir, uint32_t n, const std::string& app, uint8_t pinType, uint8_t tries);
bool SetCapacity(const std::string& dir, uint32_t n, uint32_t bytes);
// The token label (at most 32 characters, space-padded) and whether the
// user PIN is still the issued one (header flag 0x80000, which the module
// reports as CKF_USER_PIN_TO_BE_CHANGED), written into the PKCS header
// 0x4E01 of a laid-out token; false without one or for a longer label.
bool SetHeaderLabel(const std::string& dir, uint32_t n, const std::string& label, bool userPinIssued);
// The capability word (parameter 0x1005; its bits enable the vendor
// ciphers). A new layout (InitToken) sets both bits again.
bool SetCapability(const std::string& dir, uint32_t n, uint32_t word);
// The k-th mutating call from now fails with `code`, or (pull) the token is
// pulled before that call takes effect.
bool SetFault(const std::string& dir, uint32_t n, uint32_t k, bool pull, uint32_t code);
// legacy: a wrong PIN of token n is answered 160 (tries still counted; the
// last try still answers blocked) instead of 0x806163C0 | tries. A new
// layout (InitToken) sets the status form again.
bool SetWrongPinAnswer(const std::string& dir, uint32_t n, bool legacy);
uint32_t CallCount(const std::string& dir, uint32_t n, uint32_t ordinal);
bool ResetCallCounts(const std::string& dir, uint32_t n);
bool PresentGeneration(const std::string& dir, uint32_t n, uint32_t* present, uint32_t* generation);
// Bytes of a file of an application; false when absent.
bool ReadTokenFile(const std::string& dir, uint32_t n, const std::string& app, uint16_t id, std::vector<uint8_t>* out);
std::string Serial(const std::string& dir, uint32_t n);
// Readable dump of the token: words, applications (tries, PIN lengths, no
// PINs), files with access bytes and contents in hex.
std::string Dump(const std::string& dir, uint32_t n);

// The 64-byte directory header of a fixture token.
std::vector<uint8_t> FixtureHeader(uint16_t formatVersion, uint8_t entries);

}  // namespace dvsim
