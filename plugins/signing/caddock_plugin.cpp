// The signing plug-in Caddock: the plug-in framework's shell with the
// plug-in's scriptable object.
#include <windows.h>

#include "plugins/framework/npapi.h"
#include "plugins/framework/scriptable_object_base.h"

NPObject* AllocateCScriptableObject(NPP, NPClass*) { return nullptr; }
