#include "storage/vaultsettings.h"

#include <QDir>
#include <QFileInfo>

namespace VaultSettings {

void redirect(const QString &folder)
{
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder);
}

Store::Store()
    : QSettings(QSettings::defaultFormat(), QSettings::UserScope, Organization, Application)
{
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
