#pragma once

#include <QString>

class QSettings;

// Carries the user's settings and sync files over, once, from the product
// family's earlier desktop program.
namespace VaultMigration {

// The real sources and targets: settings of "Kovra"/"Kovra" (native format)
// into the program's own, generic data location + "/Kovra/Kovra/ZafrelaSync"
// into the application local data location + "/ZafrelaSync".
void run();

// Creates folder with its missing parents, open to this user only (mode
// 0700); an existing folder of ours is closed to others again. False when
// something else (a file, a link) has the name.
bool privateFolder(const QString &folder);

// The same with the stores and folders given.
void run(QSettings &source, QSettings &target, const QString &sourceFolder, const QString &targetFolder);

} // namespace VaultMigration
