#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

// Time-based one-time codes (RFC 6238 over RFC 4226), computed locally.
namespace VaultTotp {

struct Config
{
    QByteArray key;
    QCryptographicHash::Algorithm algorithm = QCryptographicHash::Sha1;
    int digits = 6;
    int period = 30;
};

bool parse(const QString &text, Config &config, QString &error);
QString code(const Config &config, qint64 time);

// The code label's text for a record's secret at a given time: empty for
// no secret, the parse message for a bad one, else the code and the
// seconds it stays valid.
QString label(const QString &secret, qint64 time);

} // namespace VaultTotp
