// The token library's parts shared between its own files (not part of its
// interface).
#pragma once

#include <stdint.h>

#include "legacy/pklib/pklib.h"

// Observer of the broadcast that tells of a change of the set of tokens
// (tests).
typedef void (*PklibBroadcastHook)();
extern PklibBroadcastHook g_broadcastHook;

TokenApiPort* PklibApi();
const PklibSettings& PklibCurrentSettings();
// 0 for a context of the table with a device handle; kPklibBadFormatVersion
// for a token whose PKCS directory has another data-format version.
uint32_t PklibCheckContext(TokenDeviceContext* context);
// This process's user PIN of the token (copied), and forgetting it.
bool PklibProcessPin(TokenDeviceContext* context, uint8_t pin[32], uint32_t* length);
void PklibForgetPin(TokenDeviceContext* context);
// Undoes or completes interrupted object changes (the device lock is held).
uint32_t RepairTokenDirectory(TokenDeviceContext* context);

bool PklibInitialized();
uint32_t PklibEntryCount(const PklibSettings& settings);
// An 18-byte directory entry that is free or well-formed.
bool PklibEntryValid(const uint8_t entry[18]);
uint32_t PklibClassCode(uint32_t kindBit);
// Reads header and directory of the selected PKCS application into the
// cache (the device lock is held).
uint32_t PklibLoadDirectory(TokenApiHandle h, TokenCacheRef* cache);
uint32_t PklibConnectSlot(uint16_t deviceId, TokenDeviceContext* entry);
// One reconciliation pass of the table with the present devices; *changed
// tells whether any entry changed.
uint32_t PklibEventDetect(bool* changed);
uint32_t PklibPendingChanges();
void PklibNoteDeviceChange();
// The PKCS#11 layer has taken in the changes counted so far.
void PklibClearPendingChanges();
uint32_t PklibDevicesSettled();

// Tells other programs that the set of tokens changed (Windows: the
// WM_DEVICECHANGE 0xFFFF broadcast; natively nothing).
void PklibSendBroadcast();

#if defined(_WIN32)
#include <windows.h>
#include <dbt.h>
// 1 when a device-interface broadcast names the older token's HID device:
// "hid" at character 4, the vendor id at 12, the product id at 21 of one
// accepted pair (PklibLoadUsbIds), all within the broadcast's size.
int IsTokenDevicePath(const DEV_BROADCAST_HDR* header);
// Reads the accepted USB ids from the deployment setting (pklib_config.h;
// the built-in pair when it is missing or does not parse) and returns
// their number. Called when the monitor starts; tests call it after
// changing the setting.
uint32_t PklibLoadUsbIds();
void SendRegisterCertMessage();
uint32_t StartEventMonitorThread();
// Asks the thread to stop and waits for it a bounded time; never ends it
// by force.
void StopEventMonitorThread();
HWND PklibMonitorWindow();
#endif
