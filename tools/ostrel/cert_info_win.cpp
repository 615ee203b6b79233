#include "tools/ostrel/cert_info.h"
