#include "tools/common/restart_switch.h"
