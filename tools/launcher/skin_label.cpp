#include "tools/launcher/skin_label.h"

// Placeholder until the control lands.
CSkinLabel::CSkinLabel() : m_textColour(0) {}
CSkinLabel::~CSkinLabel() = default;
void CSkinLabel::SetFontHeight(int) {}
void CSkinLabel::SetText(const std::wstring& text) { SetWindowTextW(Handle(), text.c_str()); }
bool CSkinLabel::OnChildNotify(UINT, WPARAM, LPARAM, LRESULT*) { return false; }
LRESULT CSkinLabel::WindowProc(UINT msg, WPARAM wp, LPARAM lp) { return CallDefault(msg, wp, lp); }
void CSkinLabel::OnSubclassed() {}
