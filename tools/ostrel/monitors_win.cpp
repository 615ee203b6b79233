#include "tools/ostrel/main_dialog.h"
