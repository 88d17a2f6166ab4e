#include "desktop/vaulthello.h"
#include "desktop/vaultscript.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>

using namespace Qt::Literals::StringLiterals;

namespace VaultHello {

// Quick unlock runs the shipped helper in the system's Windows PowerShell,
// which asks Windows Hello itself.
Presence presence()
{
    Presence found;
    const QString shell
        = QString::fromStdString(VaultScript::Platform::program(QCoreApplication::applicationDirPath().toStdString()));
    found.powershell = !shell.isEmpty() && QFileInfo(shell).isFile();
    found.script
        = QFileInfo(VaultScript::helperPath(QString::fromStdString(VaultScript::Platform::helperName("vault_hello"))))
              .isFile();
    return found;
}

QStringList lacking(const Presence &found)
{
    QStringList names;
    if (!found.powershell)
        names << u"Windows PowerShell"_s;
    if (!found.script)
        names << u"el asistente de Windows Hello (bridge/vault_hello.ps1)"_s;
    return names;
}

} // namespace VaultHello
