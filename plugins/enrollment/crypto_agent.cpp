// Filled in next.
#include "plugins/enrollment/crypto_agent.h"
