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
// shown as points), or the default text.
std::string GetInstalledVersion(const char* default_text);
