#include "platform/vaultmemory.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

namespace VaultMemory {

namespace {

// Owned by the application: waits for its event loop to have nothing left
// to do, or for `latest` to fire.
class Release : public QObject
{
public:
    using QObject::QObject;

    QMetaObject::Connection idle;
    QTimer latest;
};

QPointer<Release> release;

// An event loop that never waits (a test polling for events) never reports
// that it is idle: the memory goes back after this at the latest.
constexpr int LatestMs = 1000;

void releaseNow()
{
    QObject::disconnect(release->idle);
    release->latest.stop();
    releaseFreed();
}

} // namespace

void releaseWhenIdle()
{
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    if (!QCoreApplication::instance() || !dispatcher) {
        releaseFreed();
        return;
    }
    if (!release) {
        release = new Release(QCoreApplication::instance());
        release->latest.setSingleShot(true);
        release->latest.setInterval(LatestMs);
        QObject::connect(&release->latest, &QTimer::timeout, release.data(), releaseNow);
    }
    if (release->latest.isActive())
        return;
    release->latest.start();
    // What the change set off (a list laid out and painted, a file written)
    // is done by the time the loop would wait.
    release->idle = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, release.data(), releaseNow);
}

} // namespace VaultMemory
