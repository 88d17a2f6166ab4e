#include "app/vaultmigration.h"

#include "storage/vaultsettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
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

constexpr QFile::Permissions Others
    = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;

} // namespace

bool privateFolder(const QString &folder)
{
    constexpr QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    const QFileInfo info(folder);
    if (!info.exists() && !info.isSymLink()) {
        QDir().mkpath(info.absolutePath());
        if (QDir().mkdir(folder, ownerOnly))
            return true;
    }
    const QFileInfo now(folder);
    if (now.isSymLink() || !now.isDir())
        return false;
    // Only the owner may change the mode: a folder of someone else's stays.
    return !(now.permissions() & Others) || QFile::setPermissions(folder, ownerOnly);
}

void run()
{
    QSettings source(QSettings::NativeFormat, QSettings::UserScope, u"Kovra"_s, u"Kovra"_s);
    VaultSettings::Store target;
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    const QString sync = data + "/ZafrelaSync"_L1;
    run(source, target,
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Kovra/Kovra/ZafrelaSync"_L1, sync);
    // The settings, the sync state and the pairing key live here: what
    // earlier runs made under the usual umask was open to everyone. A file
    // Qt replaces keeps the mode of the one before.
    const QString settings = target.fileName();
    for (const QString &folder : {QFileInfo(settings).path(), data, sync}) {
        if (QFileInfo(folder).isDir())
            privateFolder(folder);
    }
    const QFileInfo file(settings);
    if (file.isFile() && !file.isSymLink() && (file.permissions() & Others))
        QFile::setPermissions(settings, QFile::ReadOwner | QFile::WriteOwner);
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
    // An empty path must be ruled out first: QDir takes it as the current directory, which exists.
    if (!sourceFolder.isEmpty() && from.exists()) {
        privateFolder(targetFolder);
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
