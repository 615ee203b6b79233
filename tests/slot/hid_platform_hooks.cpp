// Kept so that build lists that still name it link unchanged: the HID
// platform's test seam, HidPlatformInstall, is now part of the token
// library itself and needs no special build. Remove once no list names it.
namespace {
[[maybe_unused]] const int kNothingHere = 0;
}  // namespace
