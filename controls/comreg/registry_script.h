// The registry script of a COM server: the keys and values that
// registration writes and unregistration takes away, kept as the server's
// "REGISTRY" resource in the classic registrar's notation:
//
//   HKCR
//   {
//       Vendor.Thing.1 = s 'Thing Class'
//       {
//           CLSID = s '{...}'
//       }
//       NoRemove CLSID
//       {
//           ForceRemove {...} = s 'Thing Class'
//           {
//               ForceRemove 'Programmable'
//               InprocServer32 = s '%MODULE%'
//               {
//                   val ThreadingModel = s 'Apartment'
//               }
//           }
//       }
//   }
//
// Roots: HKCR, HKLM, HKCU (or their long names). A key is a bare word or a
// quoted name, optionally marked NoRemove (never deleted, only walked) or
// ForceRemove (deleted with everything under it before it is written),
// with an optional default value "= s 'text'" and an optional block of
// subkeys and named values ("val Name = s 'text'" or "val Name = d 123").
// Quoted texts double a quote to hold one; "%NAME%" stands for a variable
// of the caller and "%%" for a percent sign. Pure code: the registry side
// is in registry_script_win.cpp.
#ifndef CONTROLS_COMREG_REGISTRY_SCRIPT_H
#define CONTROLS_COMREG_REGISTRY_SCRIPT_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace comreg {

enum class ScriptRoot { kClassesRoot, kLocalMachine, kCurrentUser };
enum class KeyRemoval { kNormal, kNoRemove, kForceRemove };

struct ScriptValue {
    std::u16string name;
    bool isDword = false;
    std::u16string text;
    uint32_t dword = 0;
};

struct ScriptKey {
    std::u16string name;
    KeyRemoval removal = KeyRemoval::kNormal;
    bool hasDefault = false;
    std::u16string defaultText;
    std::vector<ScriptValue> values;
    std::vector<ScriptKey> subkeys;
};

struct ScriptRootBlock {
    ScriptRoot root = ScriptRoot::kClassesRoot;
    std::vector<ScriptKey> keys;
};

struct RegistryScript {
    std::vector<ScriptRootBlock> roots;
};

// Scripts are small; anything larger or deeper is refused.
enum { kMaxScriptBytes = 64 * 1024, kMaxScriptDepth = 16 };

// Parses the UTF-8 text with the variables substituted (names without the
// percent signs). False, with a line number and a reason in *error, for
// anything outside the notation above, an unknown variable, an empty key
// name or a name holding a backslash, or a text over the limits.
bool ParseRegistryScript(const std::string& text, const std::map<std::string, std::u16string>& variables,
                         RegistryScript* script, std::string* error);

}  // namespace comreg

#endif
