// The provider's container-name parser over hostile acquire texts: the
// parts it gives back stay within their bounds and terminated.
#include <string.h>

#include <string>

#include "ii/csp/csp_objects.h"
#include "tests/fuzz/fuzz_target.h"

II_FUZZ_TARGET(container_text) {
    std::string text(reinterpret_cast<const char*>(data), size);  // a zero ends the caller's text
    csp::ContainerText t;
    if (csp::ParseContainerText(text.c_str(), &t) == 0) {
        if (strnlen(t.reader, sizeof t.reader) >= sizeof t.reader ||
            strnlen(t.name, sizeof t.name) >= sizeof t.name) {
            __builtin_trap();
        }
        if (strstr(t.name, "-SIG") != nullptr && strstr(text.c_str(), "-SIG") == nullptr) {
            __builtin_trap();
        }
    }
    char pin[21];
    memset(pin, 'x', sizeof pin);
    memcpy(pin, data, size < sizeof pin ? size : sizeof pin);
    int len = csp::BoundedLength(pin, 20);
    if (len > 20) {
        __builtin_trap();
    }
    return 0;
}
