// Dialogs from templates held in memory rather than in the program's resources: what COMMDLG
// builds its Find dialog with, and what tests lay out by hand.
#pragma once

#include "windows.h"
#include "win16/resource/Resources.h"

namespace win16::user {

// Like CreateDialogParam and DialogBoxParam, from a template given directly.
HWND create_dialog_indirect(HINSTANCE instance, const win16::res::DialogTemplate& tmpl, HWND owner,
                            DLGPROC proc, LPARAM param);
int dialog_box_indirect(HINSTANCE instance, const win16::res::DialogTemplate& tmpl, HWND owner,
                        DLGPROC proc, LPARAM param);

// The backend USER picked for this program ("tty", "console" or "headless").
const char* backend_name();

} // namespace win16::user
