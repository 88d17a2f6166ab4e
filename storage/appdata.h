#pragma once

#include <QString>

// The program's architecture-independent files (engine scripts, browser
// extension, icon): in a build folder beside the program, in an installation
// in <prefix>/share/zafrela while the program is in <prefix>/lib/zafrela.
namespace AppData {

// The folder that holds them.
QString folder();
// A file or folder inside it, by its relative name ("bridge/vault_crypto.py").
QString path(QStringView relative);

} // namespace AppData
