// Natively there is no registry: nothing is installed.
#include "tools/launcher/launcher_system.h"

uint32_t ReadInstalledVersion() { return 0; }
