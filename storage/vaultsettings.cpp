/*
 * Fixes the settings format when a Store is constructed, so redirect() has to run before the Store
 * is opened.
 */
#include "storage/vaultsettings.h"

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

} // namespace VaultSettings
