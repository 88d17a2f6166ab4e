#include "desktop/vaulthello.h"
#include "desktop/vaultscript.h"

#include <QCoreApplication>
#include <QFileInfo>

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

QString missing(const Presence &found)
{
    QStringList lacking;
    if (!found.powershell)
        lacking << u"Windows PowerShell"_s;
    if (!found.script)
        lacking << u"el asistente de Windows Hello (bridge/vault_hello.ps1)"_s;
    if (lacking.isEmpty())
        return {};
    return (lacking.size() == 1 ? u"El desbloqueo rápido no está disponible en este equipo: falta %1."_s
                                : u"El desbloqueo rápido no está disponible en este equipo: faltan %1."_s)
        .arg(lacking.join(u" y "_s));
}

} // namespace VaultHello
