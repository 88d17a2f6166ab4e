#include "storage/vaultsettings.h"

namespace VaultSettings {

Store::Store()
    : QSettings(QSettings::defaultFormat(), QSettings::UserScope, Organization, Application)
{
}

} // namespace VaultSettings
