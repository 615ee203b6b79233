// Operations on one device image (the file system, applications, key
// records) shared by the stand-in's ordinals and its control library. The
// caller holds the device's state mutex.
#pragma once

#include <stdint.h>

#include <string>

#include "tests/dvtoken/dv_crypto.h"
#include "tests/dvtoken/dv_store.h"

namespace dvsim {

inline uint32_t LoadLe32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline void StoreLe32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// Capacity minus (size + 16) of every file.
uint32_t FreeSpace(const DeviceImage* d);
FileRecord* FindFile(DeviceImage* d, int app, uint32_t id);
uint8_t* FileData(DeviceImage* d, const FileRecord* f);
// A zero-filled file, or null when the capacity, the file table or the
// data area has no room.
FileRecord* AddFile(DeviceImage* d, int app, uint16_t id, uint32_t size, uint8_t kind, const uint8_t access[3],
                    uint32_t keySizeWord);
void DropFile(DeviceImage* d, FileRecord* f);
// Removes the application and its files.
void DropApp(DeviceImage* d, int app);
void SetApp(DeviceImage* d, int i, const char* name, const uint8_t* userPin, uint32_t userLength,
            const uint8_t* soPin, uint32_t soLength, uint8_t soTries, uint8_t userTries);
// Every application and file goes; serial, words and capacity stay.
void WipeDevice(DeviceImage* d);
// A fresh image: serial, default words, capacity, nothing else.
void InitImage(DeviceImage* d, const std::string& serial);

// Key records as the token keeps them: public C0 82 n e modulus exponent;
// private C0 05 and five field lengths, then p q dp dq qinv right-aligned.
void WritePubRecord(uint8_t* file, uint32_t size, const RsaParts& parts);
void WritePriRecord(uint8_t* file, uint32_t size, const RsaParts& parts);
// The raw private operation from a private record; false for a record that
// does not parse or an input not below n.
bool PrivateOperation(const uint8_t* record, uint32_t size, const uint8_t* in, uint32_t k, uint8_t* out);
void WipeParts(RsaParts* parts);

// The key pool (a test hook): takes a waiting pair of that size.
bool TakePooledKey(const std::string& dir, uint32_t bits, RsaParts* out);
// Adds pairs; false when the pool is full or generation failed.
bool FillKeyPool(const std::string& dir, uint32_t bits, uint32_t count);

}  // namespace dvsim
