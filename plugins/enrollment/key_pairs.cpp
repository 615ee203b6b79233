// Filled in next.
#include "plugins/enrollment/key_pairs.h"
