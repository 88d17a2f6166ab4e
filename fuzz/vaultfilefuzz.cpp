/*
 * Puts bytes into a file, lets VaultFile::read judge it and aborts when a promise is broken. A
 * refusal must give a listed message; accepted content must survive a write and a second read
 * unchanged. Both files live in one temporary folder kept for the whole process and are
 * overwritten by later calls, so calls must not overlap.
 */
#include "vaultfilefuzz.h"

#include "fuzzcheck.h"
#include "storage/vaultfile.h"

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

using namespace Qt::StringLiterals;

namespace VaultFileFuzz {

namespace {

const QStringList &readMessages()
{
    static const QStringList messages{
        u"Tamaño de zafrela inválido."_s,
        u"Formato de zafrela no compatible."_s,
        u"Cabecera de zafrela inválida."_s,
        u"La zafrela está incompleta o alterada."_s,
        u"El archivo no es una zafrela cifrada válida."_s,
    };
    return messages;
}

QString folder()
{
    static QTemporaryDir dir;
    FUZZ_CHECK(dir.isValid());
    return dir.path();
}

void store(const QString &path, const QByteArray &bytes)
{
    // Closed on return, which flushes the bytes before the reader opens the path.
    QFile file(path);
    FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    FUZZ_CHECK(file.write(bytes) == bytes.size());
}

} // namespace

void readAndCheck(const QByteArray &fileBytes)
{
    const QString path = folder() + u"/input.kovault"_s;
    store(path, fileBytes);

    // A marker, not an empty object, so that a reader which clears the container before refusing
    // is caught.
    const QJsonObject untouched{{u"untouched"_s, true}};
    QJsonObject container = untouched;
    QString error;
    if (!VaultFile::read(path, container, error)) {
        FUZZ_CHECK(container == untouched);
        FUZZ_CHECK(readMessages().contains(error));
        return;
    }
    FUZZ_CHECK(error.isEmpty());
    FUZZ_CHECK(VaultFile::valid(container));

    // Whatever the reader accepts, the writer writes again, and the result
    // reads back equal.
    const QString copy = folder() + u"/copy.kovault"_s;
    FUZZ_CHECK(VaultFile::write(copy, container, error));
    QJsonObject again;
    FUZZ_CHECK(VaultFile::read(copy, again, error));
    FUZZ_CHECK(again == container);
}

} // namespace VaultFileFuzz
