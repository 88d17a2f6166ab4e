#include "app/vaultmigration.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>

using namespace Qt::StringLiterals;

namespace VaultMigration {

namespace {

bool carriedOver(const QString &key)
{
    return key == "vault/lastPath"_L1 || key.startsWith("vaultHello/"_L1) || key.startsWith("ZafrelaSync/"_L1);
}

} // namespace

void run()
{
    QSettings source(QSettings::NativeFormat, QSettings::UserScope, u"Kovra"_s, u"Kovra"_s);
    QSettings target;
    run(source, target,
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Kovra/Kovra/ZafrelaSync"_L1,
        QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + "/ZafrelaSync"_L1);
}

void run(QSettings &source, QSettings &target, const QString &sourceFolder, const QString &targetFolder)
{
    if (target.value(u"migration/kovra"_s, false).toBool())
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
    target.setValue(u"migration/kovra"_s, true);
    target.sync();
}

} // namespace VaultMigration
