#include "plugins/framework/cert_query.h"
