/*
 * Checks how a pairing code is sealed, stored and read back, and which codes and server addresses
 * are accepted. VaultMobile::protect seals the code with a key file, store() puts the result in
 * the settings, and VaultMobile::token must return the code or, if anything does not fit, an empty
 * string. The settings and the key file outlive a single test, so init() clears both before each
 * test and data row. The validation tests are plain tables that touch neither.
 */
#include "sync/vaultmobile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>

#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace {

// Contains both "_" and "-" and is 43 characters long; codes_data() cuts it at 42 to build its
// near misses.
const QString Code = u"AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCd"_s + u"e"_s;

// The location depends on the organization and application names, so it is right only after
// initTestCase() has set them.
QString keyPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + u"/pairing.key"_s;
}

// Bypasses protect(), so a test can also store altered or unsealed bytes where token() looks.
void store(const QByteArray &sealed)
{
    VaultMobile::settings()->setValue(QLatin1StringView(VaultMobile::TokenKey), sealed);
}

QByteArray writeKey(const QByteArray &bytes)
{
    QFile file(keyPath());
    // Truncation matters when a 31-byte key replaces one of 32 bytes: the old last byte must not
    // remain.
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
    return bytes;
}

} // namespace

class TestPairing : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(u"Brandolix"_s);
        QCoreApplication::setApplicationName(u"Zafrela"_s);
        QCOMPARE(Code.size(), 43);
    }

    void init()
    {
        VaultMobile::settings()->clear();
        QFile::remove(keyPath());
    }

    void noCodeStored() { QCOMPARE(VaultMobile::token(), QString()); }

    void roundTrip()
    {
        const QByteArray sealed = VaultMobile::protect(Code);
        QVERIFY(!sealed.isEmpty());
        QVERIFY(!sealed.contains(Code.toUtf8()));
        // Looks for a short prefix too, since a partly readable code would pass the check for the
        // whole one.
        QVERIFY(!sealed.contains(Code.left(8).toUtf8()));
        store(sealed);
        QCOMPARE(VaultMobile::token(), Code);

        // The key is the user's alone, made once: a second code shares it,
        // with a fresh nonce.
        const QFileInfo key(keyPath());
        QCOMPARE(key.size(), 32);
        struct stat info;
        QCOMPARE(::stat(QFile::encodeName(keyPath()).constData(), &info), 0);
        // The mask drops the file type bits from st_mode and keeps the permission and special
        // bits, so the mode must be exactly 0600.
        QCOMPARE(info.st_mode & 07777, mode_t(0600));
        QFile keyFile(keyPath());
        QVERIFY(keyFile.open(QIODevice::ReadOnly));
        const QByteArray keyBytes = keyFile.readAll();
        const QByteArray again = VaultMobile::protect(Code);
        QVERIFY(again != sealed);
        keyFile.seek(0);
        QCOMPARE(keyFile.readAll(), keyBytes);
        // The settings still hold the first sealed value, so reading it now shows that the second
        // protect() left its key in place.
        QCOMPARE(VaultMobile::token(), Code);
    }

    // position is read by kind 0, where a negative value counts from the end, and by kind 1, where
    // it is the length to keep.
    void unreadable_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("position");
        QTest::addRow("first byte altered") << 0 << 0;
        QTest::addRow("nonce altered") << 0 << 10;
        QTest::addRow("ciphertext altered") << 0 << 40;
        QTest::addRow("tag altered") << 0 << -1;
        QTest::addRow("cut short") << 1 << 20;
        QTest::addRow("one byte more") << 2 << 0;
        QTest::addRow("another user's key") << 3 << 0;
        QTest::addRow("key file gone") << 4 << 0;
        QTest::addRow("key file damaged") << 5 << 0;
        QTest::addRow("plain code stored") << 6 << 0;
    }

    void unreadable()
    {
        QFETCH(int, kind);
        QFETCH(int, position);
        // Sealing comes first because it creates the key file that kinds 3 to 5 then replace,
        // remove or shorten.
        QByteArray sealed = VaultMobile::protect(Code);
        QVERIFY(!sealed.isEmpty());
        switch (kind) {
        case 0: {
            const qsizetype at = position < 0 ? sealed.size() + position : position;
            // Flipping a bit always changes the byte, whereas writing a fixed value could happen
            // to match it.
            sealed[at] = char(sealed.at(at) ^ 0x01);
            break;
        }
        case 1: sealed.truncate(position); break;
        case 2: sealed.append('\0'); break;
        // This key has the right length, so the mismatch must show when the value is opened, not
        // from the file size as with the 31 bytes of kind 5.
        case 3: writeKey(QByteArray(32, 'k')); break;
        case 4: QVERIFY(QFile::remove(keyPath())); break;
        case 5: writeKey(QByteArray(31, 'k')); break;
        case 6: sealed = Code.toUtf8(); break;
        }
        store(sealed);
        QCOMPARE(VaultMobile::token(), QString());
    }

    void keyIsNeverFollowed()
    {
        // A key file planted as a link elsewhere is not used or replaced.
        QDir().mkpath(QFileInfo(keyPath()).path());
        const QString target = QFileInfo(keyPath()).path() + u"/elsewhere"_s;
        QFile planted(target);
        QVERIFY(planted.open(QIODevice::WriteOnly));
        // The target holds 32 bytes, a valid key length, so a refusal must come from the link and
        // not from the size.
        planted.write(QByteArray(32, 'x'));
        planted.close();
        QVERIFY(QFile::link(target, keyPath()));
        QCOMPARE(VaultMobile::protect(Code), QByteArray());
        QVERIFY(QFileInfo(keyPath()).isSymLink());
        // Removes the link itself; the target has to go separately, as init() does not know about
        // it.
        QFile::remove(keyPath());
        QFile::remove(target);
    }

    void damagedKeyIsReplaced()
    {
        // Unlike token(), which gives nothing for a damaged key, protect() must make a new one of
        // 32 bytes and seal with that.
        writeKey(QByteArray(5, 'k'));
        store(VaultMobile::protect(Code));
        QCOMPARE(QFileInfo(keyPath()).size(), 32);
        QCOMPARE(VaultMobile::token(), Code);
    }

    void codes_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("valid");
        QTest::addRow("43 characters") << Code << true;
        QTest::addRow("with blanks around") << u"  "_s + Code + u"\t"_s << true;
        QTest::addRow("42 characters") << Code.left(42) << false;
        QTest::addRow("44 characters") << Code + u"a"_s << false;
        QTest::addRow("plus sign") << Code.left(42) + u"+"_s << false;
        QTest::addRow("equals sign") << Code.left(42) + u"="_s << false;
        QTest::addRow("non-ASCII letter") << Code.left(42) + u"ñ"_s << false;
        // 20 characters, the blank and the last 22 make 43 again, so the length alone cannot
        // reject it.
        QTest::addRow("blank inside") << Code.left(20) + u" "_s + Code.mid(21) << false;
        QTest::addRow("empty") << QString() << false;
    }

    void codes()
    {
        QFETCH(QString, code);
        QFETCH(bool, valid);
        QCOMPARE(VaultMobile::validCode(code), valid);
    }

    void servers_data()
    {
        QTest::addColumn<QString>("server");
        // An empty value means that the server must be rejected; servers() derives the expected
        // verdict from it.
        QTest::addColumn<QString>("normalised");
        QTest::addRow("host") << u"https://relay.example"_s << u"https://relay.example"_s;
        QTest::addRow("port and blanks") << u"  https://relay.example:8443 "_s << u"https://relay.example:8443"_s;
        QTest::addRow("capital scheme") << u"HTTPS://relay.example"_s << u"https://relay.example"_s;
        // A trailing slash is rejected, not trimmed, although surrounding blanks and a capital
        // scheme are normalised.
        QTest::addRow("trailing slash") << u"https://relay.example/"_s << QString();
        QTest::addRow("path") << u"https://relay.example/v1"_s << QString();
        QTest::addRow("user information") << u"https://me@relay.example"_s << QString();
        QTest::addRow("plain http") << u"http://relay.example"_s << QString();
        QTest::addRow("no host") << u"https://"_s << QString();
        QTest::addRow("query") << u"https://relay.example?x=1"_s << QString();
        QTest::addRow("empty") << QString() << QString();
    }

    void servers()
    {
        QFETCH(QString, server);
        QFETCH(QString, normalised);
        QString out;
        QCOMPARE(VaultMobile::validServer(server, &out), !normalised.isEmpty());
        // For a rejected server this also demands that out is left empty.
        QCOMPARE(out, normalised);
    }
};

QTEST_GUILESS_MAIN(TestPairing)
#include "tst_pairing.moc"
