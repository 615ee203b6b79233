#include "tools/ostrel/ui_texts.h"
