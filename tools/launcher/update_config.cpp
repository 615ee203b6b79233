#include "tools/launcher/update_config.h"

// Placeholder until the description's parse lands.
const uint32_t kDefaultDescriptionKey[5] = {0x6d2f8a41, 0xc03b97e5, 0x1e54d2a8, 0xf7906c3b, 0x428ab15d};
int ParseUpgradeConfig(const char*, UpgradeConfig*, char*) { return kConfigBadArguments; }
bool ParseDecimalVersion(const char*, int* value) {
    *value = -1;
    return false;
}
