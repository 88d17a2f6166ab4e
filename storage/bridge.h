#pragma once

#include "storage/vaultprocess.h"

#include <QJsonObject>
#include <QString>

// The gateway to the local engine: one process per command, one JSON
// request on standard input, one JSON reply on standard output. Runs a
// local event loop while it waits; callers re-check their state afterwards.
bool bridge(const QJsonObject &request, QJsonObject &reply, QString &error);

namespace Bridge {

// What every failed crypto command reports, whatever the engine said.
extern const QString CryptoFailure;

// The interpreter that runs the engine and the helper scripts:
// "ZAFRELA_TEST_PYTHON" when set, else the one shipped beside the program.
QString interpreter();
// A script of the application directory's bridge/ folder; scripts are
// taken from nowhere else.
QString script(QLatin1StringView name);

using Limits = VaultProcess::Limits;

// The same gateway with other limits, so tests need not wait a minute.
bool run(const QJsonObject &request, QJsonObject &reply, QString &error, const Limits &limits);

// Whether a crypto engine is kept started ahead of its request (off until
// the program turns it on). It then pays the interpreter's start and imports
// while the person types, not after Enter: about a tenth of the key
// derivation. It holds nothing until a request comes and serves one.
void keepEngineReady(bool keep);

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
