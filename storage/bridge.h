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

} // namespace Bridge
