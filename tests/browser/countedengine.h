#pragma once

#include "support/fakeengine.h"
#include "support/testpaths.h"

#include <QFile>
#include <QObject>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>

// The real engine behind a counter of its runs; runs from the gateFrom-th
// on wait until the test opens the gate.
class CountedEngine
{
public:
    explicit CountedEngine(int gateFrom = 1000)
        : count(dir.filePath(QStringLiteral("runs")))
        , gate(dir.filePath(QStringLiteral("gate")))
        , engine(TestSupport::writeScript(
              dir.path(), QStringLiteral("counted-python"),
              QStringLiteral(
                  "n=$(( $(cat \"%1\" 2>/dev/null || echo 0) + 1 ))\necho $n > \"%1\"\n"
                  "if [ $n -ge %2 ]; then while [ ! -e \"%3\" ]; do sleep 0.01; done; fi\nexec \"%4\" \"$@\"")
                  .arg(count, QString::number(gateFrom), gate, TestSupport::realPython())))
    {
    }

    int runs() const
    {
        QFile file(count);
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toInt() : 0;
    }

    // Once the run-th engine run has started: let it go on, and act.
    void during(int run, QObject *context, std::function<void()> act)
    {
        auto *poll = new QTimer(context);
        QObject::connect(poll, &QTimer::timeout, poll, [this, poll, run, act = std::move(act)] {
            if (runs() < run)
                return;
            poll->stop();
            poll->deleteLater();
            // The editor sees the run's end only once act has returned, and
            // act may run the engine itself.
            TestSupport::openGate(gate);
            act();
        });
        poll->start(5);
    }

private:
    QTemporaryDir dir;
    QString count;
    QString gate;
    TestSupport::EngineOverride engine;
};
