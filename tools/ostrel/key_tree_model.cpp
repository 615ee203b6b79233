#include "tools/ostrel/key_tree_model.h"
