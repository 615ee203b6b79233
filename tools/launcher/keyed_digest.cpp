// The description's keyed digest, the installer's plain SHA-1 and the
// launcher's debug texts.
//
// The keyed digest runs on our own SHA-1 (libs/alg), started from the five
// chaining words instead of the standard initial value; the installer's
// digest runs on OpenSSL's SHA-1, which the program links anyway. Each is
// thereby checked in the tests against the other's implementation.
#include "tools/launcher/update_config.h"

#include <openssl/evp.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "libs/alg/sha1.h"
#include "libs/base/bytes.h"
#include "libs/base/hex.h"

namespace {

// The installer is read in pieces of at most this size.
const size_t kFileChunk = 16u * 1024 * 1024;

std::atomic<DebugTextSink> g_sink{nullptr};

struct EvpMdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;

// Plain SHA-1 over `size` bytes delivered by read(buffer, n) in pieces of
// at most kFileChunk; read answers whether it delivered all n bytes.
template <typename Read>
bool Sha1OfStream(uint64_t size, Read read, char* hex) {
    if (size == 0) {
        return false;
    }
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) {
        return false;
    }
    std::vector<uint8_t> buffer;
    try {
        buffer.resize(size < kFileChunk ? static_cast<size_t>(size) : kFileChunk);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (uint64_t left = size; left > 0;) {
        const size_t n = left < buffer.size() ? static_cast<size_t>(left) : buffer.size();
        if (!read(buffer.data(), n) || EVP_DigestUpdate(ctx.get(), buffer.data(), n) != 1) {
            return false;
        }
        left -= n;
    }
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 || length != kSha1DigestBytes) {
        return false;
    }
    HexEncodeUpper(digest, length, hex);
    return true;
}

}  // namespace

void HexEncodeUpper(const uint8_t* data, size_t n, char* hex) { ii_base::HexWrite(hex, data, n, false); }

bool KeyedSha1Hex(const char* text, char* hex, const uint32_t* words) {
    if (text == nullptr || text[0] == 0 || hex == nullptr) {
        return false;
    }
    if (words == nullptr) {
        words = kDefaultDescriptionKey;
    }
    uint8_t state[kSha1StateBytes];
    for (int i = 0; i < 5; ++i) {
        ii_base::StoreBe32(state + 4 * i, words[i]);
    }
    Sha1Ctx ctx;
    Sha1Import(&ctx, state, 0);
    ii_base::Wipe(state, sizeof(state));
    const size_t length = strlen(text);
    for (size_t done = 0; done < length;) {
        const size_t left = length - done;
        const uint32_t n = left > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(left);
        Sha1Update(&ctx, reinterpret_cast<const uint8_t*>(text) + done, n);
        done += n;
    }
    uint8_t digest[kSha1DigestBytes];
    Sha1Final(&ctx, digest);  // leaves the context at the standard initial value
    HexEncodeUpper(digest, sizeof(digest), hex);
    return true;
}

#ifdef _WIN32

bool Sha1OfHandle(HANDLE file, char* hex) {
    if (file == nullptr || file == INVALID_HANDLE_VALUE || hex == nullptr) {
        return false;
    }
    LARGE_INTEGER size;
    LARGE_INTEGER start;
    start.QuadPart = 0;
    if (!GetFileSizeEx(file, &size) || size.QuadPart < 0 || !SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) {
        return false;
    }
    auto read = [file](uint8_t* buffer, size_t n) {
        DWORD got = 0;
        return ReadFile(file, buffer, static_cast<DWORD>(n), &got, nullptr) && got == n;
    };
    return Sha1OfStream(static_cast<uint64_t>(size.QuadPart), read, hex);
}

bool Sha1OfFile(const char* path, char* hex) {
    if (path == nullptr || hex == nullptr) {
        return false;
    }
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool ok = Sha1OfHandle(file, hex);
    CloseHandle(file);
    return ok;
}

#else

bool Sha1OfFile(const char* path, char* hex) {
    if (path == nullptr || hex == nullptr) {
        return false;
    }
    FILE* file = fopen(path, "rb");
    if (file == nullptr) {
        return false;
    }
    bool ok = false;
    if (fseeko(file, 0, SEEK_END) == 0) {
        const off_t size = ftello(file);
        if (size > 0 && fseeko(file, 0, SEEK_SET) == 0) {
            auto read = [file](uint8_t* buffer, size_t n) { return fread(buffer, 1, n, file) == n; };
            ok = Sha1OfStream(static_cast<uint64_t>(size), read, hex);
        }
    }
    fclose(file);
    return ok;
}

#endif

void SetDebugTextSink(DebugTextSink sink) { g_sink.store(sink); }

void LauncherDebugText(const char* text) {
    if (text == nullptr) {
        return;
    }
#ifdef _WIN32
    // UTF-8 in, the ANSI code page out: what a debugger of the user's
    // system shows.
    const int wide = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (wide > 0) {
        std::vector<wchar_t> w(static_cast<size_t>(wide));
        MultiByteToWideChar(CP_UTF8, 0, text, -1, w.data(), wide);
        const int narrow = WideCharToMultiByte(CP_ACP, 0, w.data(), -1, nullptr, 0, nullptr, nullptr);
        if (narrow > 0) {
            std::vector<char> a(static_cast<size_t>(narrow));
            WideCharToMultiByte(CP_ACP, 0, w.data(), -1, a.data(), narrow, nullptr, nullptr);
            OutputDebugStringA(a.data());
        }
    }
#endif
    const DebugTextSink sink = g_sink.load();
    if (sink != nullptr) {
        sink(text);
    }
}

void LauncherDebugTextF(const char* format, ...) {
    if (format == nullptr) {
        return;
    }
    // Large enough for the longest text: an installer URL of 1024
    // characters and a path beside it; a longer result is cut.
    char text[4096];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (n < 0) {
        return;
    }
    LauncherDebugText(text);
}
