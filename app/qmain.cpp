#include "app/qmain.h"

#include "app/vaultshell.h"
#include "platform/vaultmemory.h"
#include "storage/bridge.h"
#include "storage/vaultsettings.h"

#include <QApplication>

int qMain(int argc, char **argv)
{
    VaultSettings::ownerOnlyFiles();
    VaultMemory::wipeFreedBlocks();
    VaultMemory::protectProcess();
    VaultMemory::raiseDescriptorLimit();
    QApplication application(argc, argv);
    VaultShell::setIdentity();
    VaultShell::loadTranslations();
    VaultShell shell(QCoreApplication::arguments());
    switch (shell.start()) {
    case VaultShell::Start::Forwarded: return 0;
    case VaultShell::Start::Unavailable: return 2;
    case VaultShell::Start::Running: break;
    }
    Bridge::keepEngineReady(true);
    return QApplication::exec();
}
