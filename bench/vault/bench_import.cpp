// Import of 10,000 logins end to end: the engine reading the export (the
// bridge call) and the program validating and sealing them, timed apart, at
// the engine's default key-derivation cost.
#include "support/editorfixture.h"

#include "vault/vaultdocument.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

// Writes two synthetic exports, one JSON and one CSV, to a temporary directory and measures each
// in turn. For each file the bridge call turns the path into an array of records, which then goes
// to a newly opened vault editor. The two stages share one clock that is restarted between them,
// and a wrong record count ends the run before the second stage.
constexpr int Logins = 10000;

QByteArray bitwardenJson()
{
    QJsonArray items;
    for (int i = 0; i < Logins; ++i) {
        items.append(QJsonObject{
            {u"id"_s, VaultDocument::newId()},
            {u"type"_s, 1},
            {u"name"_s, u"Sitio %1"_s.arg(i)},
            {u"notes"_s, i % 10 == 0 ? u"Nota, con coma\ny salto"_s : QString()},
            {u"fields"_s, QJsonArray{QJsonObject{{u"name"_s, u"PIN"_s}, {u"value"_s, QString::number(i)}}}},
            {u"login"_s,
             QJsonObject{{u"username"_s, u"usuario%1@ejemplo.es"_s.arg(i)},
                         {u"password"_s, u"clave-%1-\"segura\""_s.arg(i)},
                         {u"totp"_s, i % 3 == 0 ? u"JBSWY3DPEHPK3PXP"_s : QString()},
                         {u"uris"_s,
                          QJsonArray{QJsonObject{{u"uri"_s, u"https://s%1.ejemplo.es/login"_s.arg(i)}},
                                     QJsonObject{{u"uri"_s, u"https://app%1.ejemplo.es"_s.arg(i)}}}}}},
        });
    }
    return QJsonDocument(QJsonObject{{u"encrypted"_s, false}, {u"folders"_s, QJsonArray()}, {u"items"_s, items}})
        .toJson();
}

QByteArray chromeCsv()
{
    QByteArray csv = "name,url,username,password,note\n";
    // Each arg(i) fills every %1 in the row. For i = 7 the password field reads back as cla,ve "7"
    // and the note as two lines, so the 10,000 records span 20,001 lines with the header and a
    // reader cannot split on newlines.
    for (int i = 0; i < Logins; ++i)
        csv += QStringLiteral("Sitio %1,https://s%1.ejemplo.es/login,usuario%1,\"cla,ve \"\"%1\"\"\",\"nota\n%1\"\n")
                   .arg(i)
                   .toUtf8();
    return csv;
}

bool measure(const char *name, const QString &path)
{
    VaultEditor editor;
    // Reports success without storing anything, so no disk write by this hook enters the program's
    // time.
    editor.persist = [](QString &) { return true; };
    // The vault is opened before the clock starts, so its creation is not timed.
    if (!EditorFixture::open(editor, QJsonArray())) {
        std::fprintf(stderr, "%s: could not create the vault\n", name);
        return false;
    }

    QElapsedTimer clock;
    clock.start();
    QJsonObject reply;
    QString error;
    const bool read = bridge(QJsonObject{{u"op"_s, u"vault_import"_s}, {u"input"_s, path}}, reply, error);
    const qint64 engineMs = clock.elapsed();
    const QJsonArray records = reply.value(u"entries"_s).toArray();
    // A partial read is rejected here, since fewer records would make the import time
    // incomparable.
    if (!read || records.size() != Logins) {
        std::fprintf(stderr, "%s: engine gave %lld records: %s\n", name, qlonglong(records.size()), qPrintable(error));
        return false;
    }

    // Restarting leaves the unpacking of the reply and the count check out of both times.
    clock.restart();
    const bool imported = editor.importEntries(records, error);
    const qint64 programMs = clock.elapsed();
    if (!imported) {
        std::fprintf(stderr, "%s: %s\n", name, qPrintable(error));
        return false;
    }
    std::printf("%-16s %6d logins  engine (bridge call) %6lld ms  program (validation, seal) %6lld ms\n", name, Logins,
                qlonglong(engineMs), qlonglong(programMs));
    return true;
}

bool write(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // write() returns the bytes accepted or -1, so a short write also gives false. The file closes
    // when the function returns, before the engine reads it.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

} // namespace

int main(int argc, char **argv)
{
    // The default cost, as users have it.
    qunsetenv("ZAFRELA_TEST_KDF_COST");
    // Qt reads this variable when QApplication is constructed, so it must be set earlier. A
    // platform chosen by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    // Deletes the directory and both exports when main returns, so it must outlive the
    // measurements.
    QTemporaryDir scratch;
    const QString json = scratch.filePath(u"bitwarden.json"_s);
    const QString csv = scratch.filePath(u"chrome.csv"_s);
    if (!scratch.isValid() || !write(json, bitwardenJson()) || !write(csv, chromeCsv())) {
        std::fprintf(stderr, "could not write the exports\n");
        return 1;
    }
    // A failure with the JSON file skips the CSV run.
    const bool ok = measure("Bitwarden JSON", json) && measure("Chrome CSV", csv);
    return ok ? 0 : 1;
}
