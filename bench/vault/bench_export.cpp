// Export of 10,000 logins through the real engine (the bridge call), per
// target format (both encrypted): the KeePass database at its default
// Argon2id cost, the Bitwarden export at PBKDF2-SHA256 600,000 iterations.
#include "storage/bridge.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

// Also the count that measure() expects back, so a partial export fails the run.
constexpr int Logins = 10000;

// The index makes each title, username, password and address distinct, while the optional fields
// vary by remainder: 1,000 records have a note with a comma and a line break, 3,334 have a totp
// value, and the 25 folders hold 400 records each.
QJsonArray records()
{
    QJsonArray entries;
    for (int i = 0; i < Logins; ++i) {
        entries.append(QJsonObject{
            {u"id"_s, QString()},
            {u"title"_s, u"Sitio %1"_s.arg(i)},
            {u"username"_s, u"usuario%1@ejemplo.es"_s.arg(i)},
            {u"password"_s, u"clave-%1-<segura>"_s.arg(i)},
            {u"url"_s, u"https://s%1.ejemplo.es/login"_s.arg(i)},
            {u"urls"_s, QJsonArray{u"https://app%1.ejemplo.es"_s.arg(i)}},
            {u"notes"_s, i % 10 == 0 ? u"Nota, con coma\ny salto"_s : QString()},
            {u"totp"_s, i % 3 == 0 ? u"JBSWY3DPEHPK3PXP"_s : QString()},
            {u"folder"_s, u"Grupo %1"_s.arg(i % 25)},
            {u"appPath"_s, u"C:/Programas/app%1.exe"_s.arg(i)},
        });
    }
    return entries;
}

bool measure(const QJsonArray &entries, const QString &format)
{
    QElapsedTimer clock;
    clock.start();
    QJsonObject reply;
    QString error;
    const bool ok = bridge(QJsonObject{{u"op"_s, u"vault_export"_s},
                                       {u"format"_s, format},
                                       {u"password"_s, u"contraseña del archivo"_s},
                                       {u"entries"_s, entries}},
                           reply, error);
    // Read before the reply is checked and decoded, so the time covers building the request and
    // the call, not the Base64 decoding below.
    const qint64 ms = clock.elapsed();
    // A missing count reads as 0 and fails here too.
    if (!ok || reply.value(u"exported"_s).toInt() != Logins) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(format), qPrintable(error));
        return false;
    }
    // The file arrives as Base64 text, about 4 characters for 3 bytes; decoding it gives the real
    // file size.
    const qint64 bytes = QByteArray::fromBase64(reply.value(u"data"_s).toString().toLatin1()).size();
    std::printf("%-20s %6d logins  engine (bridge call) %6lld ms  file %9lld bytes\n", qPrintable(format), Logins,
                qlonglong(ms), qlonglong(bytes));
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QJsonArray entries = records();
    bool ok = true;
    // The call stands left of && so that a failed first format still lets the second be measured;
    // the exit code is then 1.
    for (const QString &format : {u"kdbx"_s, u"bitwarden_protected"_s})
        ok = measure(entries, format) && ok;
    return ok ? 0 : 1;
}
