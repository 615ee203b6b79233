// Filled in next.
#include "plugins/enrollment/pkcs10_builder.h"
