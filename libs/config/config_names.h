// The configuration's machine-visible names: the registry key the
// deployment settings live under and the names of its values. Other
// layers keep their own names (kernel objects, window classes) in one
// header each; these are the configuration's.
#pragma once

// HKLM subkey of the II token's deployment settings.
#define II_CONFIG_REGISTRY_KEY "SOFTWARE\\HalvoQEV"

// REG_SZ: the USB vendor and product ids discovery accepts.
#define II_CONFIG_HID_DEVICE_IDS "HidDeviceIds"

// The REG_BINARY values that replace built-in keys are named in
// builtin_keys.cpp's table, beside the values they replace.
