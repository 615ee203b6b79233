// The Office test of the dialog owners: Word, PowerPoint and Excel own
// their dialogs differently (the PIN dialogs take the calling thread's
// active window there). Pure code, so the rule runs natively too.
#ifndef II_SLOT_OFFICE_HOST_H
#define II_SLOT_OFFICE_HOST_H

#include <wchar.h>

namespace ii_slot {

// True when the file name of path (the part after its last backslash) is
// "WINWORD.EXE", "POWERPNT.EXE" or "EXCEL.EXE" in any case. False for a
// null path or one without a backslash: a module path is always a full
// one, so a bare name is not trusted to be the host.
bool IsOfficeHostPath(const wchar_t* path);

}  // namespace ii_slot

#endif
