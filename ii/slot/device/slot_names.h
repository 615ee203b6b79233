// Names of the II library's machine-wide kernel objects: the device lock
// and, per token (by its 10-character serial), the private-namespace
// boundary and namespace and the image section with its companion mutex
// name. Pure string work, the same on every platform.
#ifndef II_SLOT_SLOT_NAMES_H
#define II_SLOT_SLOT_NAMES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The device lock: one name on every Windows version.
#define II_DEV_SHARE_MUTEX_FULL_NAME "Global\\HlavoringQEVDevShareMutex"

#define II_SLOT_BOUNDARY_PREFIX "Halvoring_Pelltor_QEVII_Boundary_"
#define II_SLOT_NAMESPACE_PREFIX "Halvoring_Pelltor_QEVII_Namespace_"
#define II_SLOT_SECTION_BASE "HalvoTrivos_QEVII"
#define II_SLOT_SECTION_MUTEX_BASE "HalvoTrivos_QEVII_MUTEX"

// Each builder writes a NUL-terminated name into out (size bytes) and
// returns 0; 4 for a null argument; 0xE0600005 when the name does not fit
// (nothing is cut short). The serial is read up to 10 characters or its
// NUL.
//   boundary:  "Halvoring_Pelltor_QEVII_Boundary_" + serial
//   namespace: "Halvoring_Pelltor_QEVII_Namespace_" + serial
//   section:   namespace + "\HalvoTrivos_QEVII" (in_namespace not 0), else
//              "Global\HalvoTrivos_QEVII" + serial
//   mutex:     namespace + "\HalvoTrivos_QEVII_MUTEX", else
//              "Global\HalvoTrivos_QEVII_MUTEX" + serial (formed only; no
//              such mutex is created)
uint32_t SlotBoundaryName(const char* serial, char* out, uint32_t size);
uint32_t SlotNamespaceName(const char* serial, char* out, uint32_t size);
uint32_t SlotSectionName(const char* serial, int in_namespace, char* out, uint32_t size);
uint32_t SlotSectionMutexName(const char* serial, int in_namespace, char* out, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
