// Filled in next.
#include "tests/enrollment/pkcs10_check.h"
