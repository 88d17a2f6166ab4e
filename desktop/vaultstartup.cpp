/*
 * Compares and changes the platform's start-at-login entry, then records the choice in QSettings
 * once the entry itself was changed.
 */
#include "vaultstartup.h"

#include "platform/platformtexts.h"

#include <QSettings>

namespace VaultStartup {

QString expectedCommand()
{
    return QString::fromStdString(Platform::startCommand(Platform::programPath()));
}

bool enabled()
{
    const QString command = QString::fromStdString(Platform::command());
    return !command.isEmpty() && command.compare(expectedCommand(), Qt::CaseInsensitive) == 0;
}

bool setEnabled(bool on, QString &error)
{
    // The entry goes first: if only the settings fail to save, the result is false although
    // enabled(), which reads the entry, already reports the new state.
    bool done = on ? Platform::write(expectedCommand().toStdString()) : Platform::remove();
    if (done) {
        QSettings settings;
        settings.setValue(QStringLiteral("StartupDisabled"), on ? 0 : 1);
        settings.sync();
        done = settings.status() == QSettings::NoError;
    }
    if (!done)
        error = QString::fromUtf8(VaultTexts::texts().startupFailed);
    return done;
}

} // namespace VaultStartup
