#pragma once

#include "testpaths.h"

#include <QString>
#include <QWidget>

#include <functional>

// Helpers shared by the test programs.
namespace TestSupport {

// Waits (up to timeoutMs) for the next modal widget other than `previous`
// and hands it to `act`, which fills it and accepts or rejects it. Call it
// before the command that opens the dialog.
void onNextModal(std::function<void(QWidget *)> act, int timeoutMs = 10000);

// Runs `act` on every modal dialog that appears, in turn, until `stop` is
// called; answers a chain of dialogs (e.g. a password and its repetition).
// Returns a function that stops it.
std::function<void()> onEveryModal(std::function<void(QWidget *, int index)> act);

// Fills the first QLineEdit of an input dialog and accepts it.
void acceptInput(QWidget *dialog, const QString &text);
// Presses the button of a message box with this standard button value.
void pressButton(QWidget *messageBox, int standardButton);
// The text of a message box (or empty).
QString messageText(QWidget *messageBox);

// Runs `act` from the application's event loop and that loop until
// something quits it; 99 when nothing did within 20 seconds.
int runUntilQuit(const std::function<void()> &act);

// Top-level widgets still visible, for the "no window leaked" checks.
int visibleTopLevels();

} // namespace TestSupport
