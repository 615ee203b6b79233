// The export directory of a loaded module, read from its mapped image: the
// name the directory gives the library and every exported name with its
// ordinal; and the names of the libraries it imports from. What
// `objdump -p` shows of a DLL, checked from a test program that has the DLL
// loaded (by full path) anyway.
#pragma once

#include <windows.h>

#include <stdint.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace wintest {

struct ModuleExport {
    std::string name;  // "" for an export by ordinal only
    uint32_t ordinal = 0;
};

struct ModuleExportTable {
    std::string dllName;  // the directory's own name field
    uint32_t ordinalBase = 0;
    uint32_t functionCount = 0;
    std::vector<ModuleExport> exports;  // every function slot that holds an address
};

// The image's NT headers, null when module is null or not an image.
inline const IMAGE_NT_HEADERS* ModuleNtHeaders(HMODULE module) {
    if (module == nullptr) {
        return nullptr;
    }
    const auto* base = reinterpret_cast<const uint8_t*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) {
        return nullptr;
    }
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    return nt->Signature == IMAGE_NT_SIGNATURE ? nt : nullptr;
}

// False when module is null or has no export directory.
inline bool ReadModuleExports(HMODULE module, ModuleExportTable* out) {
    const IMAGE_NT_HEADERS* nt = ModuleNtHeaders(module);
    if (nt == nullptr || nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXPORT) {
        return false;
    }
    const auto* base = reinterpret_cast<const uint8_t*>(module);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (dir.VirtualAddress == 0 || dir.Size == 0) {
        return false;
    }
    const auto* exp = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
    const auto* functions = reinterpret_cast<const DWORD*>(base + exp->AddressOfFunctions);
    const auto* names = reinterpret_cast<const DWORD*>(base + exp->AddressOfNames);
    const auto* name_ordinals = reinterpret_cast<const WORD*>(base + exp->AddressOfNameOrdinals);
    out->dllName = reinterpret_cast<const char*>(base + exp->Name);
    out->ordinalBase = exp->Base;
    out->functionCount = exp->NumberOfFunctions;
    out->exports.clear();
    for (DWORD i = 0; i < exp->NumberOfFunctions; ++i) {
        if (functions[i] == 0) {
            continue;
        }
        ModuleExport e;
        e.ordinal = exp->Base + i;
        for (DWORD k = 0; k < exp->NumberOfNames; ++k) {
            if (name_ordinals[k] == i) {
                e.name = reinterpret_cast<const char*>(base + names[k]);
                break;
            }
        }
        out->exports.push_back(e);
    }
    return true;
}

// The libraries module imports from (load-time imports), in lower case.
// False when module is null or not an image.
inline bool ReadModuleImports(HMODULE module, std::vector<std::string>* out) {
    const IMAGE_NT_HEADERS* nt = ModuleNtHeaders(module);
    if (nt == nullptr) {
        return false;
    }
    const auto* base = reinterpret_cast<const uint8_t*>(module);
    out->clear();
    if (nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_IMPORT) {
        return true;
    }
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0) {
        return true;
    }
    for (const auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name != 0;
         ++d) {
        std::string name = reinterpret_cast<const char*>(base + d->Name);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        out->push_back(name);
    }
    return true;
}

}  // namespace wintest
