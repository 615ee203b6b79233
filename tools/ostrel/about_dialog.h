// The about box (template 100): the caption, the maker line and the
// installed version.
#pragma once

#include "tools/dlgbase/skin.h"

class CAboutDialog : public CSkinDialog {
public:
    explicit CAboutDialog(HWND parent);

protected:
    BOOL OnInitDialog() override;
    bool OnMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) override;
};

// The installed version from the uninstall key's "DisplayVersion" (commas
// shown as points, an empty value as it is), or the default text when the
// value cannot be read.
std::string GetInstalledVersion(const char* default_text);
