/*
 * Reads the chosen times and the last vault's folder through a new Store on each call, so that a
 * redirect() made earlier applies to them.
 */
#include "storage/vaultsettings.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace VaultSettings {

void redirect(const QString &folder)
{
    // setPath() covers the INI format alone; without this line a Store would still open the native
    // format.
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder);
}

Store::Store()
    : QSettings(QSettings::defaultFormat(), QSettings::UserScope, Organization, Application)
{
}

namespace {

int chosen(QLatin1StringView key, int fallback, int least, int most)
{
    bool ok = false;
    const int value = Store().value(key).toInt(&ok);
    // For the idle lock, 0 becomes 1 and 90 becomes 60; a missing or non-numeric value gives
    // fallback.
    return ok ? std::clamp(value, least, most) : fallback;
}

} // namespace

int idleLockMinutes()
{
    return chosen(IdleLockMinutes, DefaultIdleLockMinutes, 1, 60);
}

int clipboardWipeSeconds()
{
    return chosen(ClipboardWipeSeconds, DefaultClipboardWipeSeconds, 10, 120);
}

QString startFolder()
{
    const QString last = Store().value(LastPath).toString();
    if (!last.isEmpty()) {
        const QFileInfo folder(QFileInfo(last).absolutePath());
        if (folder.isDir())
            return folder.absoluteFilePath();
    }
    return QDir::homePath();
}

} // namespace VaultSettings
