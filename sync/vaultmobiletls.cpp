/*
 * Builds the request to the relay, vets the certificate authority a user picks for it and turns
 * transport failures into Spanish advice. PEM text accepted by readAuthority is turned back into
 * certificates by authorityCertificates, and relayRequest makes those the request's trusted set.
 * checkConnection sends one such request, gathers the body and the certificate errors in a local
 * event loop, then sorts the outcome by cause. Certificate faults go through rank, which
 * failureText uses to pick one fault and certificateText to pick its wording.
 */
#include "sync/vaultmobiletls.h"

#include "storage/vaultsecret.h"

#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QSslCertificateExtension>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <limits>

using namespace Qt::StringLiterals;

namespace {

// 1 << 20 is 1048576 bytes; a file of exactly that size is still read.
constexpr qint64 MaxAuthorityFile = 1 << 20;
constexpr qsizetype MaxCheckReply = 4194304;

// These texts start in lower case because checkConnection puts them after "No se pudo conectar con
// el servidor: ".
const QString UnknownIssuerText = u"el certificado del servidor lo firmó una autoridad que este equipo no reconoce. "
                                  u"Si tu servidor usa una autoridad propia, elige su certificado en «Configurar "
                                  u"sincronización»."_s;
const QString SelfSignedText = u"el servidor presenta un certificado autofirmado. Si es el de tu servidor, elígelo "
                               u"como certificado de la autoridad en «Configurar sincronización»."_s;
const QString ExpiredText = u"el certificado del servidor ha caducado. Renuévalo en el servidor."_s;
const QString NotYetValidText = u"el certificado del servidor aún no es válido. Comprueba la fecha y la hora de "
                                u"este equipo y las del servidor."_s;
const QString HostMismatchText = u"el certificado del servidor está emitido para otro nombre. Escribe la dirección "
                                 u"con el nombre que figura en el certificado, o emite uno para esta dirección."_s;
const QString RevokedText = u"el certificado del servidor fue revocado. Instala uno nuevo en el servidor."_s;
const QString InvalidCertificateText
    = u"el certificado del servidor no es válido. Revisa el certificado instalado en el servidor."_s;
const QString HandshakeText = u"no se pudo establecer una conexión segura con el servidor. Comprueba que la "
                              u"dirección y el puerto son los de un servidor HTTPS."_s;
const QString RefusedText = u"el servidor rechazó la conexión. Comprueba la dirección y el puerto, y que el "
                            u"servidor esté en marcha."_s;
const QString HostNotFoundText = u"no se encontró el servidor. Comprueba la dirección."_s;
// Has no full stop of its own: checkConnection adds one when its deadline fires.
const QString TimeoutText = u"tiempo de espera agotado"_s;

// The fault a user should mend first: trust before dates before names.
int rank(QSslError::SslError error)
{
    // The numbers are a priority, lowest first, and also the cases of the switch in
    // certificateText, so a new rank needs a case there or it gets the general text. Errors not
    // named here rank 5, behind the named ones.
    switch (error) {
    case QSslError::SelfSignedCertificate: return 0;
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::SelfSignedCertificateInChain:
    case QSslError::CertificateUntrusted: return 1;
    case QSslError::CertificateExpired:
    case QSslError::CertificateNotYetValid: return 2;
    case QSslError::HostNameMismatch: return 3;
    case QSslError::CertificateRevoked: return 4;
    default: return 5;
    }
}

// Looks for the basicConstraints extension with its "ca" flag set; a certificate without that
// extension counts as no authority.
bool isAuthority(const QSslCertificate &certificate)
{
    const QList<QSslCertificateExtension> extensions = certificate.extensions();
    return std::any_of(extensions.cbegin(), extensions.cend(), [](const QSslCertificateExtension &extension) {
        return extension.name() == "basicConstraints"_L1 && extension.value().toMap().value(u"ca"_s).toBool();
    });
}

// A certificate may carry no common name, in which case Qt's display name stands in; several
// common names give the first.
QString nameOf(const QSslCertificate &certificate)
{
    const QStringList names = certificate.subjectInfo(QSslCertificate::CommonName);
    return names.isEmpty() ? certificate.subjectDisplayName() : names.first();
}

// The day is taken in UTC, so it can differ from the local one: 00:30 on 1 January at UTC+2 is
// shown as 31 December.
QString dayOf(const QDateTime &moment)
{
    return moment.toUTC().toString(u"dd/MM/yyyy"_s);
}

} // namespace

namespace VaultMobile {

QNetworkRequest relayRequest(const QJsonObject &configuration, int transferTimeoutMs)
{
    QUrl url(configuration.value("server"_L1).toString().trimmed(), QUrl::TolerantMode);
    // Replaces whatever path the stored server has, while host and port stay as configured.
    url.setPath(u"/v1/vault"_s);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, u"application/json"_s);
    QByteArray code = configuration.value("token"_L1).toString().toUtf8();
    request.setRawHeader("Authorization", "Bearer " + code);
    VaultSecret::wipe(code);
    // A redirect comes back as the reply itself instead of being followed, so the bearer code is
    // not carried on to another address.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(transferTimeoutMs);
    // The relay's own authority replaces the system's for this relay alone:
    // nothing else is trusted with its certificates, nor it with theirs.
    if (const QList<QSslCertificate> authority = authorityCertificates(configuration.value("ca"_L1).toString());
        !authority.isEmpty()) {
        QSslConfiguration tls = request.sslConfiguration();
        tls.setCaCertificates(authority);
        request.setSslConfiguration(tls);
    }
    return request;
}

bool readAuthority(const QString &path, QString &pem, QString &error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = u"No se pudo leer el archivo del certificado."_s;
        return false;
    }
    // Checked before reading, so an oversized file is refused rather than cut at the limit and
    // parsed in part.
    if (file.size() > MaxAuthorityFile) {
        error = u"El archivo es demasiado grande para ser un certificado."_s;
        return false;
    }
    // The file may hold a private key beside the certificate: not kept.
    QByteArray bytes = file.read(MaxAuthorityFile);
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(bytes, QSsl::Pem);
    VaultSecret::wipe(bytes);
    if (certificates.isEmpty()
        || std::any_of(certificates.cbegin(), certificates.cend(), [](const auto &c) { return c.isNull(); })) {
        error = u"El archivo no contiene un certificado en formato PEM."_s;
        return false;
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QString text;
    // Every certificate must pass, and one bad entry refuses the whole file. `pem` is assigned
    // only after the loop, so a refusal leaves the caller's text as it was.
    for (const QSslCertificate &certificate : certificates) {
        if (certificate.expiryDate() < now) {
            error = u"El certificado «%1» caducó el %2: elige uno vigente."_s.arg(nameOf(certificate),
                                                                                  dayOf(certificate.expiryDate()));
            return false;
        }
        if (certificate.effectiveDate() > now) {
            error = u"El certificado «%1» no es válido hasta el %2. Comprueba la fecha y la hora de este equipo."_s.arg(
                nameOf(certificate), dayOf(certificate.effectiveDate()));
            return false;
        }
        // A self-signed certificate passes even without the authority flag: it is its own issuer,
        // and SelfSignedText tells the user to choose exactly that one.
        if (!isAuthority(certificate) && !certificate.isSelfSigned()) {
            error = u"El certificado «%1» no es el de una autoridad: elige el de la autoridad que firmó el "
                    u"certificado del servidor."_s.arg(nameOf(certificate));
            return false;
        }
        // Written out again from the parsed certificate, which leaves behind anything else the
        // file held between the PEM blocks.
        text += QString::fromLatin1(certificate.toPem());
    }
    pem = text;
    return true;
}

// An empty list tells relayRequest to leave the system's authorities in place.
QList<QSslCertificate> authorityCertificates(const QString &pem)
{
    if (pem.isEmpty())
        return {};
    QList<QSslCertificate> certificates = QSslCertificate::fromData(pem.toLatin1(), QSsl::Pem);
    certificates.removeIf([](const QSslCertificate &certificate) { return certificate.isNull(); });
    return certificates;
}

QString fingerprint(const QSslCertificate &certificate)
{
    return QString::fromLatin1(certificate.digest(QCryptographicHash::Sha256).toHex(':').toUpper());
}

QString certificateText(QSslError::SslError error)
{
    switch (rank(error)) {
    case 0: return SelfSignedText;
    case 1: return UnknownIssuerText;
    // Both date faults share rank 2, so the error itself decides between the two texts.
    case 2: return error == QSslError::CertificateExpired ? ExpiredText : NotYetValidText;
    case 3: return HostMismatchText;
    case 4: return RevokedText;
    default: return InvalidCertificateText;
    }
}

QString failureText(QNetworkReply::NetworkError error, const QList<QSslError> &certificateErrors,
                    const QString &stackText)
{
    // Comes before the network error because a rejected certificate also ends as a failed
    // handshake, whose general text would hide the cause. The lowest rank wins: with a wrong host
    // name (3) and an expired certificate (2), the user reads ExpiredText.
    if (!certificateErrors.isEmpty()) {
        const auto first = std::min_element(
            certificateErrors.cbegin(), certificateErrors.cend(),
            [](const QSslError &a, const QSslError &b) { return rank(a.error()) < rank(b.error()); });
        return certificateText(first->error());
    }
    switch (error) {
    case QNetworkReply::SslHandshakeFailedError: return HandshakeText;
    case QNetworkReply::ConnectionRefusedError: return RefusedText;
    case QNetworkReply::HostNotFoundError: return HostNotFoundText;
    case QNetworkReply::TimeoutError:
    // Qt reports a request cut off by its transfer timeout as cancelled, so this counts as a
    // timeout too.
    case QNetworkReply::OperationCanceledError: return TimeoutText;
    default: return stackText;
    }
}

// Other events of the application run while the local loop waits, so a caller must expect its own
// objects to change or go away meanwhile.
bool checkConnection(const QJsonObject &configuration, QString &text, int timeoutMs)
{
    QNetworkAccessManager network;
    network.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply = network.get(relayRequest(configuration, timeoutMs));
    QList<QSslError> certificateErrors;
    QByteArray body;
    bool oversize = false;
    bool timedOut = false;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    // The handlers capture locals by reference. They are bound to the reply, which is deleted
    // before those locals go out of scope.
    QObject::connect(&deadline, &QTimer::timeout, reply, [&] {
        timedOut = true;
        reply->abort();
    });
    // The errors are only noted for the text; nothing tells the reply to ignore them, so the
    // connection still fails.
    QObject::connect(reply, &QNetworkReply::sslErrors, reply,
                     [&](const QList<QSslError> &errors) { certificateErrors = errors; });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] {
        if (oversize)
            return;
        // Counts the waiting bytes before taking them in: 4194000 held plus 400 waiting is over
        // 4194304, so the reply is aborted and those 400 are never appended.
        if (body.size() + reply->bytesAvailable() > MaxCheckReply) {
            oversize = true;
            reply->abort();
            return;
        }
        body += reply->readAll();
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The same time also bounds the whole request. The transfer timeout starts afresh with each
    // bit of progress, so a server that trickles its answer would outlast it.
    deadline.start(timeoutMs);
    // If the reply has already finished, its quit came before the loop ran, and exec would then
    // wait for a signal that does not return.
    if (!reply->isFinished())
        loop.exec();
    deadline.stop();
    if (!oversize && reply->error() == QNetworkReply::NoError)
        body += reply->readAll();
    // Zero when no HTTP answer arrived, as after a refused connection.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError error = reply->error();
    const QString stackText = reply->errorString();
    delete reply;

    const QString failed = u"No se pudo conectar con el servidor: "_s;
    // The order of the tests from here on matters. An abort by the deadline or by the size limit
    // also sets a network error, so both flags are looked at first.
    if (timedOut) {
        text = failed + TimeoutText + u'.';
        return false;
    }
    const QString notRelay = u"El servidor no responde como un servidor de sincronización: comprueba la dirección."_s;
    if (oversize) {
        text = notRelay;
        return false;
    }
    if (status == 401 || status == 403) {
        text = u"El servidor responde, pero no reconoce el código de vinculación: comprueba el código."_s;
        return false;
    }
    // HTTP faults also set a network error and must be told apart before it is read; status 0
    // passes on to the connection faults below. Since redirects are not followed, a 301 ends here
    // as "HTTP 301".
    if (status != 0 && (status < 200 || status > 299)) {
        text = u"El servidor respondió HTTP %1: comprueba que la dirección es la del servidor de "
               u"sincronización."_s.arg(status);
        return false;
    }
    if (error != QNetworkReply::NoError) {
        text = failed + failureText(error, certificateErrors, stackText);
        return false;
    }
    const QJsonDocument answer = QJsonDocument::fromJson(body);
    const QJsonObject fields = answer.object();
    const QJsonValue version = fields.value("version"_L1);
    constexpr qint64 none = std::numeric_limits<qint64>::min();
    // toInteger gives back `none` for anything that is not a whole number, so a version of "3" or
    // 2.5 marks the server as no relay. A missing version is accepted, and so is an empty object,
    // which means nothing is stored yet.
    if (!answer.isObject() || (!version.isUndefined() && version.toInteger(none) == none)) {
        text = notRelay;
        return false;
    }
    if (fields.value("document"_L1).isObject())
        text = u"Conexión correcta: el servidor guarda una zafrela cifrada (versión %1)."_s.arg(version.toInteger());
    else
        text = u"Conexión correcta: el servidor aún no guarda ninguna zafrela."_s;
    return true;
}

} // namespace VaultMobile
