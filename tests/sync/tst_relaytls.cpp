/*
 * Checks what the user is told, and whom the client trusts, when sync talks to a relay over TLS.
 * The failure texts are tested alone with made-up errors first, then met again through whole sync
 * cycles and the connection check against relays that present generated certificates. The last
 * tests follow a chosen authority file from reading it, through the settings, into the TLS
 * configuration of a request. The certificates are made once, before the tests, and shared by
 * them; rows name them by file stem.
 */
#include "syncfixture.h"

#include "sync/vaultmobiletls.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>

using namespace Qt::StringLiterals;
using namespace SyncFixture;

namespace {

// A sync cycle puts this before the reason and checkConnection puts Failed before it, so the
// reasons below start in lower case and serve both.
const QString Pending = u"Sincronización pendiente: "_s;
const QString Failed = u"No se pudo conectar con el servidor: "_s;
// Version 1 is what the first upload to an empty relay yields. relayCertificates also compares
// with this text to tell whether an upload is due.
const QString Synced = u"Móvil y ordenador sincronizados · versión 1"_s;
const QString UnknownIssuer = u"el certificado del servidor lo firmó una autoridad que este equipo no reconoce. Si "
                              u"tu servidor usa una autoridad propia, elige su certificado en «Configurar "
                              u"sincronización»."_s;
const QString SelfSigned = u"el servidor presenta un certificado autofirmado. Si es el de tu servidor, elígelo como "
                           u"certificado de la autoridad en «Configurar sincronización»."_s;
const QString Expired = u"el certificado del servidor ha caducado. Renuévalo en el servidor."_s;
const QString NotYetValid = u"el certificado del servidor aún no es válido. Comprueba la fecha y la hora de este "
                            u"equipo y las del servidor."_s;
const QString HostMismatch = u"el certificado del servidor está emitido para otro nombre. Escribe la dirección con "
                             u"el nombre que figura en el certificado, o emite uno para esta dirección."_s;
const QString Revoked = u"el certificado del servidor fue revocado. Instala uno nuevo en el servidor."_s;
const QString Invalid = u"el certificado del servidor no es válido. Revisa el certificado instalado en el servidor."_s;
const QString Handshake = u"no se pudo establecer una conexión segura con el servidor. Comprueba que la dirección "
                          u"y el puerto son los de un servidor HTTPS."_s;
const QString Refused = u"el servidor rechazó la conexión. Comprueba la dirección y el puerto, y que el servidor "
                        u"esté en marcha."_s;

const QString IdA = u"1a6f0c56-0d3e-4a55-9d0b-6a3f2b1c9e01"_s;

// A file that cannot be opened gives the same empty bytes as an empty file, so a mistyped name
// shows up only in a later comparison.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// OpenSSL's own digest of the certificate, the oracle for the fingerprint.
QString opensslFingerprint(const QString &path)
{
    QProcess openssl;
    openssl.start(u"openssl"_s, {u"x509"_s, u"-noout"_s, u"-fingerprint"_s, u"-sha256"_s, u"-in"_s, path});
    // False when openssl could not be started as well as when it runs past ten seconds. The empty
    // string returned then fails the comparison with a real fingerprint.
    if (!openssl.waitForFinished(10000))
        return {};
    const QString line = QString::fromLatin1(openssl.readAllStandardOutput()).trimmed();
    // The output has the form "name=AB:CD:…" and the part after the sign is kept. Without a sign
    // indexOf gives -1, the cut starts at 0 and the whole line comes back, which makes the
    // mismatch readable.
    return line.mid(line.indexOf(u'=') + 1);
}

} // namespace

class TestRelayTls : public QObject
{
    Q_OBJECT

private:
    // Filled once by initTestCase and read by the tests after it; the folder goes away with the
    // test object.
    QTemporaryDir certificates;

    QString file(const QString &name) const { return certificates.path() + u'/' + name; }
    // Gives the PEM text, not a path, because that is what the configuration stores. An empty stem
    // stands for "no authority chosen" and stays an empty string.
    QString authority(const QString &stem) const
    {
        return stem.isEmpty() ? QString() : QString::fromLatin1(fileBytes(file(stem + u".pem"_s)));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Qt derives the default places for settings and application data from these two names, so
        // they are set before a test touches either.
        QCoreApplication::setOrganizationName(u"Brandolix"_s);
        QCoreApplication::setApplicationName(u"Zafrela"_s);
        // The test authority is trusted nowhere but where a test names it.
        QVERIFY(makeCertificates(certificates.path(), false));
    }

    // Every fault gets its own text; with several, the one to mend first.
    void failureTexts_data()
    {
        // The Qt enums travel as plain ints, which need no meta-type registration; failureTexts
        // casts them back.
        QTest::addColumn<int>("network");
        QTest::addColumn<QList<int>>("certificate");
        QTest::addColumn<QString>("text");
        using E = QSslError;
        const int tls = QNetworkReply::SslHandshakeFailedError;
        // One missing issuer can be reported as two errors at once; together they still have to
        // give a single text.
        QTest::addRow("unknown issuer") << tls
                                        << QList<int>{E::UnableToGetLocalIssuerCertificate,
                                                      E::UnableToVerifyFirstCertificate}
                                        << UnknownIssuer;
        QTest::addRow("issuer of the chain unknown")
            << tls << QList<int>{E::UnableToGetIssuerCertificate} << UnknownIssuer;
        // The name mismatch stands first in the list, yet the self-signed text is expected, so
        // taking the first error would fail here. A new name would not help while the certificate
        // itself is not trusted.
        QTest::addRow("self-signed, another name")
            << tls << QList<int>{E::HostNameMismatch, E::SelfSignedCertificate} << SelfSigned;
        // Here the self-signed certificate is the root at the end of the chain, not the server's
        // own, so the advice is the one for an unknown authority.
        QTest::addRow("self-signed in the chain")
            << tls << QList<int>{E::SelfSignedCertificateInChain} << UnknownIssuer;
        QTest::addRow("expired") << tls << QList<int>{E::CertificateExpired} << Expired;
        QTest::addRow("not yet valid") << tls << QList<int>{E::CertificateNotYetValid} << NotYetValid;
        QTest::addRow("host name mismatch") << tls << QList<int>{E::HostNameMismatch} << HostMismatch;
        // Again the mismatch comes first and loses: the certificate has to be renewed anyway, and
        // the name can be put right with it.
        QTest::addRow("another name, expired")
            << tls << QList<int>{E::HostNameMismatch, E::CertificateExpired} << Expired;
        QTest::addRow("revoked") << tls << QList<int>{E::CertificateRevoked} << Revoked;
        QTest::addRow("bad signature") << tls << QList<int>{E::CertificateSignatureFailed} << Invalid;
        // With no certificate error to explain it, a failed handshake falls back to the general
        // text about the address and port.
        QTest::addRow("handshake failure") << tls << QList<int>{} << Handshake;
        QTest::addRow("refused") << int(QNetworkReply::ConnectionRefusedError) << QList<int>{} << Refused;
        QTest::addRow("anything else keeps the stack's text")
            << int(QNetworkReply::ContentNotFoundError) << QList<int>{} << u"texto de la pila"_s;
    }

    void failureTexts()
    {
        QFETCH(int, network);
        QFETCH(QList<int>, certificate);
        QFETCH(QString, text);
        QList<QSslError> errors;
        for (int error : certificate)
            errors << QSslError(QSslError::SslError(error));
        // The third argument is the fallback text, and it must come through only in the last row,
        // where neither the network error nor the certificate errors have a text of their own.
        QCOMPARE(VaultMobile::failureText(QNetworkReply::NetworkError(network), errors, u"texto de la pila"_s), text);
    }

    // A relay with its own authority: reached with it, refused without it
    // in our words; a chosen authority is trusted for that relay alone.
    void relayCertificates_data()
    {
        // The first two columns are file stems: the certificate the relay presents and the
        // authority the client is given. The third is the complete status line.
        QTest::addColumn<QString>("certificate");
        QTest::addColumn<QString>("authority");
        QTest::addColumn<QString>("status");
        QTest::addRow("own authority chosen") << u"localhost"_s << u"ca"_s << Synced;
        QTest::addRow("no authority chosen") << u"localhost"_s << QString() << Pending + UnknownIssuer;
        // An authority that did not sign the relay's certificate helps no more than none, so the
        // text is that of the row above.
        QTest::addRow("another authority chosen") << u"localhost"_s << u"selfsigned"_s << Pending + UnknownIssuer;
        // A self-signed certificate is its own issuer, so choosing it as the authority completes
        // the chain.
        QTest::addRow("self-signed, chosen") << u"selfsigned"_s << u"selfsigned"_s << Synced;
        QTest::addRow("self-signed, not chosen") << u"selfsigned"_s << QString() << Pending + SelfSigned;
        // The right authority is chosen here and in the next row, which leaves the name or the
        // date as the one thing wrong.
        QTest::addRow("another host's certificate") << u"wrong"_s << u"ca"_s << Pending + HostMismatch;
        QTest::addRow("expired") << u"expired"_s << u"ca"_s << Pending + Expired;
    }

    void relayCertificates()
    {
        QFETCH(QString, certificate);
        QFETCH(QString, authority);
        QFETCH(QString, status);
        Relay relay(certificates.path(), certificate);
        QVERIFY(relay.running());
        Side pc;
        QVERIFY(pc.seal({record(IdA, u"Correo"_s)}));
        // The fetched column hides the method of the same name, hence "this->". Without it the
        // line would not compile.
        pc.connect(relay.address(), Token, this->authority(authority));
        // True is expected in the failing rows too: it says that the cycle ran to its end, not
        // that it synced. The status tells the two apart.
        QVERIFY(pc.cycle());
        QCOMPARE(pc.lastStatus(), status);
        // A relay whose certificate is refused must not receive the vault, so no PUT may have
        // reached it; a synced row needs exactly one.
        QCOMPARE(relay.requests().filter(u"PUT"_s).size(), status == Synced ? 1 : 0);
    }

    // Something that speaks no TLS on the relay's port.
    void handshakeFailure()
    {
        QTcpServer plain;
        QVERIFY(plain.listen(QHostAddress::LocalHost));
        // The answer goes out in plain HTTP as soon as a client connects, so the client reads text
        // where its handshake expects TLS records.
        connect(&plain, &QTcpServer::newConnection, &plain, [&plain] {
            // One signal may stand for several waiting connections, so the queue is emptied each
            // time. The sockets belong to the server and are deleted with it.
            while (QTcpSocket *socket = plain.nextPendingConnection()) {
                socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
                // Closes after the written bytes have gone out; abort() would drop them.
                socket->disconnectFromHost();
            }
        });
        Side pc;
        QVERIFY(pc.seal({record(IdA, u"Correo"_s)}));
        // The server listened without naming a port, so the system picked a free one and the
        // address is built from it.
        pc.connect(u"https://127.0.0.1:%1"_s.arg(plain.serverPort()));
        QVERIFY(pc.cycle());
        QCOMPARE(pc.lastStatus(), Pending + Handshake);
    }

    // The settings dialog's check: one GET, its outcome in words.
    void checkConnection_data()
    {
        // The names in this column are interpreted by the chain of comparisons in checkConnection;
        // "empty" has no branch there and leaves relay and configuration as they are.
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("text");
        QTest::addRow("empty relay") << u"empty"_s << true
                                     << u"Conexión correcta: el servidor aún no guarda ninguna zafrela."_s;
        QTest::addRow("relay with a vault")
            << u"stored"_s << true << u"Conexión correcta: el servidor guarda una zafrela cifrada (versión 7)."_s;
        QTest::addRow("unknown code") << u"code"_s << false
                                      << u"El servidor responde, pero no reconoce el código de vinculación: "
                                         u"comprueba el código."_s;
        // The Failed prefix marks the rows where no secure connection came about. Where the server
        // did answer, as with an unknown code or a garbage reply, the text stands alone.
        QTest::addRow("authority not chosen") << u"untrusted"_s << false << Failed + UnknownIssuer;
        QTest::addRow("not a relay") << u"garbage"_s << false
                                     << u"El servidor no responde como un servidor de sincronización: comprueba la "
                                        u"dirección."_s;
        QTest::addRow("nobody listens") << u"closed"_s << false << Failed + Refused;
    }

    void checkConnection()
    {
        QFETCH(QString, setup);
        QFETCH(bool, ok);
        QFETCH(QString, text);
        Relay relay(certificates.path());
        QVERIFY(relay.running());
        // A configuration that works, from which each failing setup spoils one thing. The address
        // is read while the relay still runs, so after "closed" kills it the check meets a port
        // where nobody listens.
        QJsonObject configuration{{"server"_L1, relay.address()}, {"token"_L1, Token}, {"ca"_L1, authority(u"ca"_s)}};
        // Version 7 is stored because the expected text quotes that number. The wrong code differs
        // from the right one in its first character and keeps its length.
        if (setup == "stored"_L1)
            relay.store(7, {{"model"_L1, "kovra-vault-container-1"_L1}, {"vaultId"_L1, IdA}});
        else if (setup == "code"_L1)
            configuration.insert("token"_L1, QString(Token).replace(0, 1, u'x'));
        else if (setup == "untrusted"_L1)
            configuration.remove("ca"_L1);
        else if (setup == "garbage"_L1)
            relay.setMode(u"garbage"_s);
        else if (setup == "closed"_L1)
            relay.kill();
        QString said;
        QCOMPARE(VaultMobile::checkConnection(configuration, said), ok);
        QCOMPARE(said, text);
    }

    void readAuthority_data()
    {
        QTest::addColumn<QStringList>("parts"); // files joined into the one chosen
        QTest::addColumn<QString>("error"); // empty: accepted; else the start of the refusal
        QTest::addRow("authority") << QStringList{u"ca.pem"_s} << QString();
        // Accepted although it belongs to a server, since it is its own issuer; the "localhost"
        // certificate below, signed by another, is refused.
        QTest::addRow("self-signed server certificate") << QStringList{u"selfsigned.pem"_s} << QString();
        // The key comes first and the certificate last: readAuthority takes the last part as the
        // one whose fingerprint to expect.
        QTest::addRow("with a private key") << QStringList{u"ca.key"_s, u"ca.pem"_s} << QString();
        QTest::addRow("server certificate")
            << QStringList{u"localhost.pem"_s} << u"El certificado «localhost» no es el de una autoridad"_s;
        // The refusal goes on with a date that depends on when the certificates were made, so the
        // expected text stops before it and the test compares beginnings.
        QTest::addRow("expired authority")
            << QStringList{u"oldca.pem"_s} << u"El certificado «Old authority» caducó el "_s;
        QTest::addRow("a key alone") << QStringList{u"ca.key"_s}
                                     << u"El archivo no contiene un certificado en formato PEM."_s;
        QTest::addRow("not a certificate")
            << QStringList{u"-"_s} << u"El archivo no contiene un certificado en formato PEM."_s;
        QTest::addRow("no such file") << QStringList{} << u"No se pudo leer el archivo del certificado."_s;
    }

    void readAuthority()
    {
        QFETCH(QStringList, parts);
        QFETCH(QString, error);
        QTemporaryDir folder;
        const QString chosen = folder.filePath(u"elegido.pem"_s);
        // With no parts the file is never created, which is the "no such file" row.
        if (!parts.isEmpty()) {
            QByteArray bytes;
            // A "-" stands for a PEM block that is opened and never closed; other parts are names
            // of generated files.
            for (const QString &part : parts)
                bytes += part == "-"_L1 ? QByteArray("-----BEGIN CERTIFICATE-----\nAAAA\n") : fileBytes(file(part));
            // Declared inside the block so that it is flushed and closed before readAuthority
            // opens the same path.
            QFile out(chosen);
            QVERIFY(out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size());
        }
        // A marker value: a refusal must leave the caller's authority untouched, which an empty
        // string could not show.
        QString pem = u"sin cambiar"_s;
        QString said;
        const bool ok = VaultMobile::readAuthority(chosen, pem, said);
        QCOMPARE(ok, error.isEmpty());
        if (!ok) {
            QVERIFY2(said.startsWith(error), qPrintable(said));
            QCOMPARE(pem, u"sin cambiar"_s);
            return;
        }
        // The certificates alone are kept, and the fingerprint is OpenSSL's.
        QVERIFY(!pem.contains(u"PRIVATE KEY"_s));
        const QList<QSslCertificate> kept = VaultMobile::authorityCertificates(pem);
        QCOMPARE(kept.size(), 1);
        QCOMPARE(VaultMobile::fingerprint(kept.first()), opensslFingerprint(file(parts.last())));
    }

    // The stored authority travels with the pairing into every request.
    void storedAuthority()
    {
        const QString vault = VaultDocument::newId();
        const QString pem = authority(u"ca"_s);
        {
            // The block lets go of the settings before the client reads them.
            const auto store = VaultMobile::settings();
            store->setValue(QLatin1StringView(VaultMobile::ServerKey), u"https://localhost:8443"_s);
            store->setValue(QLatin1StringView(VaultMobile::TokenKey), VaultMobile::protect(Token));
            store->setValue(QLatin1StringView(VaultMobile::VaultIdKey), vault);
            store->setValue(QLatin1StringView(VaultMobile::AuthorityKey), pem);
        }
        VaultMobile::Client client(nullptr, vault, {});
        QCOMPARE(client.configuration().value("ca"_L1).toString(), pem);
        // Equality, not mere inclusion: the stored authority replaces the system's list for this
        // relay and does not add to it.
        QCOMPARE(client.request().sslConfiguration().caCertificates(), VaultMobile::authorityCertificates(pem));
        // Removes the whole pairing. A new client without it must fall back to the default list,
        // and no pairing is left behind in the settings.
        VaultMobile::settings()->remove(u"ZafrelaSync"_s);
        QCOMPARE(VaultMobile::Client(nullptr, vault, {}).request().sslConfiguration().caCertificates(),
                 QSslConfiguration::defaultConfiguration().caCertificates());
    }
};

QTEST_GUILESS_MAIN(TestRelayTls)
#include "tst_relaytls.moc"
