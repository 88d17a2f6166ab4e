#pragma once

#include "platform/windowfocus.h"

class QDialog;

// Confirmations asked on behalf of another window (a browser's request, an
// application to fill): each comes up in front by itself, as a window of its
// own above the others, while the editor's window stays where it is (shown,
// minimised or in the tray); when it closes, the window that asked gets the
// focus back.
namespace VaultForeground {

// This platform's desktop, shared by every confirmation.
VaultWindowFocus::Desktop &desktop();

// The window active now, unless it is one of this program's: the one a
// request that arrives now comes from. 0 otherwise.
VaultWindowFocus::Window asking();

// Runs dialog modally as a confirmation; its result. Afterwards the focus
// goes back to asking (when not 0) unless the user chose another window.
int exec(QDialog &dialog, VaultWindowFocus::Window asking = 0);

// Gives the focus back to window once a dialog of ours has closed, waiting
// briefly until the window manager reports it active; true when it is.
bool handBack(VaultWindowFocus::Window window);

} // namespace VaultForeground
