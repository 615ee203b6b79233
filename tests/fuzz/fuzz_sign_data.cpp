// Transaction data for confirmed signing: the quick test and the
// declaration check of the text, the older cards' preparation, the chunk
// plan and every command of it stay inside the data given and the command
// buffer.
#include <string.h>

#include <vector>

#include "ii/slot/card/sign_data.h"
#include "tests/fuzz/fuzz_target.h"

II_FUZZ_TARGET(sign_data) {
    using namespace ii_slot;
    if (size > kSignDataMaxLen) {
        return 0;
    }
    std::vector<uint8_t> in(data, data + size);
    const uint32_t n = static_cast<uint32_t>(in.size());
    (void)SignDataHasDeclarations(in.data(), n);
    (void)IsSignXmlLike(in.data(), n);
    SignConfirmData d;
    const bool old_card = n > 0 && (in[0] & 1) != 0;
    if (old_card) {
        if (SignConfirmPrepare(&d, in.data(), n, kCalgSignSha256) != 0) {
            return 0;
        }
        if (d.sent + d.sent_len != in.data() + n || d.sent_len > kSignOldMaxSent || d.state_len != 32) {
            __builtin_trap();
        }
    } else {
        SignConfirmWhole(&d, in.data(), n);
    }
    SignConfirmStep steps[48];
    const uint32_t count = SignConfirmPlan(d.sent_len, n > 1 && (in[1] & 1) != 0, steps, 48);
    std::vector<uint8_t> cmd(kSignCommandMax);
    uint32_t covered = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t len = BuildSignConfirmCommand(steps[i], 1, 0x9000, d, cmd.data(), kSignCommandMax);
        if (len == 0 || len > kSignCommandMax) {
            __builtin_trap();
        }
        covered += steps[i].length;
    }
    if (count != 0 && covered != d.sent_len) {
        __builtin_trap();
    }
    return 0;
}
