// Token cache blocks held by this process, one per serial: the cache of
// builds without the shared sections, and of a token whose shared block
// cannot be opened.
#include <string.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "legacy/pklib/pklib.h"
#include "legacy/pklib/pklib_internal.h"
#include "legacy/pklib/token_cache.h"

namespace {

struct LocalBlock {
    std::recursive_mutex lock;
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kCacheSize, 0);
};

class LocalRef : public TokenCacheRef {
public:
    explicit LocalRef(LocalBlock* block) : block_(block) {}
    uint8_t* Lock() override {
        block_->lock.lock();
        return block_->bytes.data();
    }
    void Unlock() override { block_->lock.unlock(); }

private:
    LocalBlock* block_;
};

class LocalCachePort : public TokenCachePort {
public:
    TokenCacheRef* Open(const char* serial) override {
        if (serial == nullptr || serial[0] == 0) {
            return nullptr;
        }
        std::lock_guard<std::mutex> g(lock_);
        std::unique_ptr<LocalBlock>& b = blocks_[std::string(serial, strnlen(serial, 31))];
        if (!b) {
            b.reset(new LocalBlock);
        }
        return new LocalRef(b.get());
    }
    void Close(TokenCacheRef* ref) override { delete ref; }
    void RemovePinCacheEntry(const char*) override {}

private:
    std::mutex lock_;
    std::map<std::string, std::unique_ptr<LocalBlock>> blocks_;
};

}  // namespace

TokenCachePort* LocalTokenCachePort() {
    static LocalCachePort port;
    return &port;
}

#if !defined(_WIN32)
TokenCachePort* DefaultTokenCachePort() {
    return LocalTokenCachePort();
}

void PklibSendBroadcast() {}

uint32_t PKLib_Initialize() {
    // Natively there is no linked token API: tests start the library with
    // PKLib_InitializeWith.
    return kPklibFailed;
}
#endif
