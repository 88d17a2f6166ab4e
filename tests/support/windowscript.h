#pragma once

#include <QJsonArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

// Answers the modal dialogs of a window, one scripted step per dialog in the
// order they appear; what each dialog was is recorded for the checks.
namespace WindowScript {

using Step = std::function<void(QWidget *)>;

// A file dialog: choose this path (absolute, in an existing folder) and accept.
Step file(const QString &path);
// An input dialog: type the text and accept.
Step text(const QString &typed);
// A message box: press this standard button.
Step press(int standardButton);
// Any dialog: reject it (Escape, closing the box).
Step reject();
// The credential form: fill the fields named by their "credentialField" key and accept.
Step form(const QList<std::pair<QString, QString>> &fields);

// Writes a vault file sealed by the real engine with this master password.
bool sealedVault(const QString &path, const QString &password, const QJsonArray &entries = {});

class Script
{
public:
    explicit Script(QList<Step> steps);
    ~Script();
    Script(const Script &) = delete;
    Script &operator=(const Script &) = delete;

    // One line per dialog seen: its class, window title and, for message
    // boxes and input dialogs, its text or label ("QMessageBox|Zafrela|text").
    QStringList seen;
    // Extra dialogs beyond the script are rejected and recorded too.
    int unscripted = 0;
    // The folder and file name a file dialog offered, as "folder|name".
    QStringList offered;

private:
    QList<Step> steps;
    std::function<void()> stop;
};

} // namespace WindowScript
