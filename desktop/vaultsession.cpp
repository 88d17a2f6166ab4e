#include "vaultsession.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

VaultSession::VaultSession(QObject *parent)
    : VaultSession(Buses{}, parent)
{
}

void VaultSession::hotKeyPressed()
{
    // Never inside the native event handling: the fill opens dialogs and
    // waits for helper processes.
    QTimer::singleShot(0, this, [this] {
        if (hotKeyActive && hotKeyCallback)
            hotKeyCallback();
    });
}

void VaultSession::sessionEnded()
{
    if (sessionCallback)
        sessionCallback();
}

void VaultSession::quitRequested()
{
    if (quitCallback) {
        quitCallback();
        return;
    }
    sessionEnded();
    QCoreApplication::quit();
}
