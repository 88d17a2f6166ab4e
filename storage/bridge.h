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

using Limits = VaultProcess::Limits;

// The same gateway with other limits, so tests need not wait a minute.
bool run(const QJsonObject &request, QJsonObject &reply, QString &error, const Limits &limits);

} // namespace Bridge
