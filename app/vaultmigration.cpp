#include "app/vaultmigration.h"

#include "storage/vaultsettings.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>

using namespace Qt::StringLiterals;

namespace VaultMigration {

namespace {

bool carriedOver(const QString &key)
{
    return key == VaultSettings::LastPath || key.startsWith(VaultSettings::HelloGroup)
        || key.startsWith(VaultSettings::SyncGroup);
}

} // namespace

void run()
{
    QSettings source(QSettings::NativeFormat, QSettings::UserScope, u"Kovra"_s, u"Kovra"_s);
    VaultSettings::Store target;
    run(source, target,
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Kovra/Kovra/ZafrelaSync"_L1,
        QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + "/ZafrelaSync"_L1);
}

void run(QSettings &source, QSettings &target, const QString &sourceFolder, const QString &targetFolder)
{
    if (target.value(VaultSettings::MigratedFromKovra, false).toBool())
        return;

    const QStringList keys = source.allKeys();
    for (const QString &key : keys) {
        if (carriedOver(key) && !target.contains(key))
            target.setValue(key, source.value(key));
    }

    const QDir from(sourceFolder);
    if (!sourceFolder.isEmpty() && from.exists()) {
        QDir().mkpath(targetFolder);
        const QStringList names = from.entryList({u"*.json"_s}, QDir::Files | QDir::NoSymLinks, QDir::NoSort);
        for (const QString &name : names) {
            const QString destination = targetFolder + u'/' + name;
            if (!QFileInfo::exists(destination))
                QFile::copy(from.filePath(name), destination);
        }
    }

    // Set whatever was found, so deleted copies never come back.
    target.setValue(VaultSettings::MigratedFromKovra, true);
    target.sync();
}

} // namespace VaultMigration
