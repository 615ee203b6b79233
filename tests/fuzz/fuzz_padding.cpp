// RemovePadding of every type and block length over hostile blocks,
// checked against a small model of the rules written here from the
// interface's own words (result code and data alike), against OpenSSL's
// PKCS#1 checks for types 1 and 2 (what we accept, OpenSSL accepts with
// the same data), and by a round trip: the data padded again comes back.
#define OPENSSL_SUPPRESS_DEPRECATED  // the PKCS#1 padding checks have no EVP form
#include <string.h>

#include <openssl/rsa.h>

#include <vector>

#include "libs/alg/padding.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The model: the result code, and the data on success.
HvErrorCode Model(const Bytes& in, uint32_t type, uint32_t block, Bytes* data) {
    const size_t n = in.size();
    switch (type) {
        case kPadZeroLeft: {
            if (n != block) {
                return kHvInvalidParameter;
            }
            size_t zeros = 0;
            while (zeros < n && in[zeros] == 0) {
                ++zeros;
            }
            data->assign(in.begin() + static_cast<long>(zeros), in.end());
            return kHvOk;
        }
        case kPadPkcs1Type1:
        case kPadPkcs1Type2:
        case kPadPkcs1Type9: {
            if (n != block || block < 11) {
                return kHvInvalidParameter;
            }
            if (in[0] != 0 || in[1] != type) {
                return kHvInvalidData;
            }
            // The padding runs from byte 2 to the first zero byte.
            size_t zero = 2;
            while (zero < n && in[zero] != 0) {
                ++zero;
            }
            if (zero + 1 >= n || zero - 2 < 8) {
                return kHvInvalidData;
            }
            if (type != kPadPkcs1Type2) {
                for (size_t i = 2; i < zero; ++i) {
                    if (in[i] != 0xFF) {
                        return kHvInvalidData;
                    }
                }
            }
            data->assign(in.begin() + static_cast<long>(zero) + 1, in.end());
            return kHvOk;
        }
        case kPadPkcs5: {
            if (block == 0 || block > 255 || n == 0 || n % block != 0) {
                return kHvInvalidParameter;
            }
            const uint8_t pad = in[n - 1];
            if (pad == 0 || pad > block) {
                return kHvInvalidData;
            }
            for (size_t i = n - pad; i < n; ++i) {
                if (in[i] != pad) {
                    return kHvInvalidData;
                }
            }
            data->assign(in.begin(), in.end() - pad);
            return kHvOk;
        }
        case kPadIso80: {
            if (block == 0) {
                return kHvInvalidParameter;
            }
            size_t zeros = 0;
            while (zeros < n && in[n - 1 - zeros] == 0) {
                ++zeros;
            }
            // 80 and its zeros: one block at most.
            if (zeros < n && in[n - 1 - zeros] == 0x80 && zeros + 1 <= block) {
                data->assign(in.begin(), in.end() - static_cast<long>(zeros) - 1);
                return kHvOk;
            }
            if (zeros == 0 && n % block == 0) {
                *data = in;
                return kHvOk;
            }
            return kHvInvalidData;
        }
        default:
            return kHvInvalidParameter;
    }
}

// OpenSSL's own check of a PKCS#1 block of type 1 or 2; -1 when refused.
int OpenSslPkcs1(const Bytes& in, uint32_t type, Bytes* data) {
    data->assign(in.size(), 0);
    const int n = static_cast<int>(in.size());
    int len = type == kPadPkcs1Type1
                  ? RSA_padding_check_PKCS1_type_1(data->data(), n, in.data(), n, n)
                  : RSA_padding_check_PKCS1_type_2(data->data(), n, in.data(), n, n);
    data->resize(len > 0 ? static_cast<size_t>(len) : 0);
    return len;
}

}  // namespace

II_FUZZ_TARGET(padding) {
    if (size < 2) {
        return 0;
    }
    static const uint32_t kTypes[] = {0, 1, 2, 5, 9, 128, 3};
    const uint32_t type = kTypes[data[0] % 7];
    const uint32_t block = data[1];
    const Bytes in(data + 2, data + size);
    Bytes out(in.size() + 1, 0xEE);
    uint32_t len = static_cast<uint32_t>(out.size());
    const HvErrorCode rc = RemovePadding(in.data(), static_cast<uint32_t>(in.size()), type, block, out.data(), &len);
    Bytes want;
    if (rc != Model(in, type, block, &want)) {
        __builtin_trap();
    }
    uint32_t asked = 0;
    const HvErrorCode rc_len = RemovePadding(in.data(), static_cast<uint32_t>(in.size()), type, block, nullptr, &asked);
    if (rc_len != rc) {
        __builtin_trap();
    }
    if (rc != kHvOk) {
        return 0;
    }
    out.resize(len);
    if (out != want || asked != len) {
        __builtin_trap();
    }
    if (type == kPadPkcs1Type1 || type == kPadPkcs1Type2) {
        Bytes theirs;
        if (OpenSslPkcs1(in, type, &theirs) < 0 || theirs != out) {
            __builtin_trap();
        }
    }
    // Padded again, the data comes back; types 1, 5 and 9 give the very
    // block (their padding has one form).
    if (type != kPadZeroLeft) {
        Bytes again(in.size() + 256 + 1);
        uint32_t again_len = static_cast<uint32_t>(again.size());
        if (AddPadding(out.data(), len, type, block, again.data(), &again_len) != kHvOk) {
            __builtin_trap();
        }
        again.resize(again_len);
        if ((type == kPadPkcs1Type1 || type == kPadPkcs5 || type == kPadPkcs1Type9) && again != in) {
            __builtin_trap();
        }
        Bytes back(again.size());
        uint32_t back_len = static_cast<uint32_t>(back.size());
        if (RemovePadding(again.data(), again_len, type, block, back.data(), &back_len) != kHvOk) {
            __builtin_trap();
        }
        back.resize(back_len);
        if (back != out) {
            __builtin_trap();
        }
    }
    return 0;
}
