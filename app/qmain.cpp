/*
 * Runs the program from its command line to the event loop. Help and version are answered first;
 * then the process-wide settings and memory measures are applied before QApplication exists.
 * VaultShell::start() decides whether this process goes on as the running instance or ends with an
 * exit status.
 */
#include "app/qmain.h"

#include "app/vaultshell.h"
#include "platform/vaultmemory.h"
#include "storage/bridge.h"
#include "storage/vaultsettings.h"

#include <QApplication>

#include <cstdio>
#include <cstring>

namespace {

const char Usage[] = "Uso: zafrela [ZAFRELA.kovault] [--vault-background]\n"
                     "     zafrela --smoke-test [--screenshot ARCHIVO]\n"
                     "\n"
                     "Gestor de contraseñas con una zafrela cifrada (archivo .kovault).\n"
                     "\n"
                     "  ZAFRELA.kovault      abre esa zafrela, bloqueada; sin él, la última usada\n"
                     "  --vault-background   empieza oculto en el área de notificación\n"
                     "  --smoke-test         arranca con ajustes desechables y sale en un segundo\n"
                     "  --screenshot ARCHIVO con --smoke-test, guarda una imagen de la ventana\n"
                     "  --help               muestra esta ayuda y sale\n"
                     "  --version            muestra la versión y sale\n"
                     "\n"
                     "Si Zafrela ya está abierto, le pasa la zafrela y sale. Más en man zafrela.\n";

// --help and --version answer before any window or socket exists, so they
// work without a display and never reach a running Zafrela.
bool answered(int argc, char **argv)
{
    // The first match in argument order wins, wherever it stands, and the other arguments are
    // ignored.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(Usage, stdout);
            return true;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::fputs("zafrela " ZAFRELA_VERSION "\n", stdout);
            return true;
        }
    }
    return false;
}

} // namespace

int qMain(int argc, char **argv)
{
    // Output to a file or pipe is buffered, so only the flush reveals a failed write, such as a
    // full disk; that gives status 1.
    if (answered(argc, argv))
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    VaultSettings::ownerOnlyFiles();
    VaultMemory::wipeFreedBlocks();
    VaultMemory::protectProcess();
    VaultMemory::raiseDescriptorLimit();
    QApplication application(argc, argv);
    VaultShell::setIdentity();
    VaultShell::loadTranslations();
    // Declared after the application object, so it is destroyed before it: widgets must not
    // outlive QApplication.
    VaultShell shell(QCoreApplication::arguments());
    // Status 0 means that another instance took the command line, 2 that this one could neither
    // forward it nor listen.
    switch (shell.start()) {
    case VaultShell::Start::Forwarded: return 0;
    case VaultShell::Start::Unavailable: return 2;
    case VaultShell::Start::Running: break;
    }
    Bridge::keepEngineReady(true);
    return QApplication::exec();
}
