#pragma once

#include <QJsonObject>
#include <QString>

// The gateway to the local engine: one process per command, one JSON
// request on standard input, one JSON reply on standard output. Runs a
// local event loop while it waits; callers re-check their state afterwards.
bool bridge(const QJsonObject &request, QJsonObject &reply, QString &error);

namespace Bridge {

struct Limits
{
    int startMs = 5000;
    int runMs = 60000;
    qsizetype outputCap = 100663296;
    int killMs = 30000;
    // Ceilings of the engine process itself, so that no input can take the
    // machine down. Sealing 200,000 records or opening an envelope of the
    // largest accepted cost needs under 768 MiB.
    quint64 addressSpace = quint64(2) << 30;
    quint64 cpuSeconds = 60;
};

// The same gateway with other limits, so tests need not wait a minute.
bool run(const QJsonObject &request, QJsonObject &reply, QString &error, const Limits &limits);

// Whether "ZAFRELA_TEST_KDF_COST" reaches the engine. Off unless a test
// program turns it on: the program itself never seals with the cheap test
// cost, whatever its environment says.
void passTestKdfCost(bool pass);

} // namespace Bridge

class QProcess;

namespace Bridge {

// Sets up the engine process before it starts (one file per platform): its
// ceilings, and its end when the program ends.
void confine(QProcess &process, const Limits &limits);

} // namespace Bridge
