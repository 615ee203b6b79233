// The HID platform binding built with its test hook, so that the Windows
// tests can put the virtual token's shim in place of hid.dll and setupapi.
// Linked as an object, it wins over the plain binding in the libraries.
#define II_HID_TEST_HOOKS 1
#include "ii/slot/hid_platform_win.cpp"
