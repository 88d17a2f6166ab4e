#pragma once

#include <QJsonObject>
#include <QList>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslError>
#include <QString>

// How this computer reaches the relay: the request with its bearer code and
// the relay's own certificate authority, failures in Spanish texts that say
// what to do, and the connection check of the settings dialog.
namespace VaultMobile {

// The request to "/v1/vault" for a configuration {"server", "token", "ca"};
// "ca" (PEM, may be empty) is the only authority trusted for that relay.
QNetworkRequest relayRequest(const QJsonObject &configuration, int transferTimeoutMs);

// Reads a certificate authority file as chosen in the settings dialog:
// PEM certificates, each an authority or self-signed, none expired or not
// yet valid. `pem` receives the certificates alone (never a key the file
// may also hold).
bool readAuthority(const QString &path, QString &pem, QString &error);

// The certificates of a stored authority; empty for none or unreadable text.
QList<QSslCertificate> authorityCertificates(const QString &pem);

// "AB:CD:…", the SHA-256 digest of the certificate's DER form.
QString fingerprint(const QSslCertificate &certificate);

// What a certificate fault means to the user and what to do about it.
QString certificateText(QSslError::SslError error);

// The text of a failed request: our own for certificate faults, handshake
// failures and the usual connection faults, else the HTTP stack's.
QString failureText(QNetworkReply::NetworkError error, const QList<QSslError> &certificateErrors,
                    const QString &stackText);

// One GET against the relay of `configuration`, waited for in a local event
// loop; `text` says what came of it. True when the relay answered as a
// relay does for this code.
bool checkConnection(const QJsonObject &configuration, QString &text, int timeoutMs = 25000);

} // namespace VaultMobile
