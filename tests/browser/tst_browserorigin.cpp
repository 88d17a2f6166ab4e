#include "browser/vaultbrowser.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using namespace Qt::StringLiterals;

// The origin rule that every browser request passes, and the site matching
// built on it: exact origins only.
class TestBrowserOrigin : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void origin_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("origin");
        QTest::addRow("plain") << u"https://example.com"_s << u"https://example.com"_s;
        QTest::addRow("upper-case host") << u"https://WWW.Example.COM/"_s << u"https://www.example.com"_s;
        QTest::addRow("upper-case scheme") << u"HTTPS://example.com"_s << u"https://example.com"_s;
        QTest::addRow("explicit 443, path, query")
            << u"https://Example.com:443/login?next=/a#top"_s << u"https://example.com"_s;
        QTest::addRow("port 8443") << u"https://Example.com:8443/login?next=/a"_s << u"https://example.com:8443"_s;
        QTest::addRow("leading zeros in the port") << u"https://example.com:0443"_s << u"https://example.com"_s;
        QTest::addRow("five-digit port") << u"https://example.com:10443/x"_s << u"https://example.com:10443"_s;
        QTest::addRow("six digits, leading zero") << u"https://example.com:010443"_s << u"https://example.com:10443"_s;
        QTest::addRow("443 after zeros") << u"https://example.com:0000443"_s << u"https://example.com"_s;
        QTest::addRow("empty port") << u"https://example.com:/"_s << u"https://example.com"_s;
        QTest::addRow("port out of range") << u"https://example.com:70000"_s << QString();
        QTest::addRow("http") << u"http://example.com"_s << QString();
        QTest::addRow("other scheme") << u"ftp://example.com"_s << QString();
        QTest::addRow("no scheme") << u"example.com"_s << QString();
        QTest::addRow("no authority") << u"https:example.com"_s << QString();
        QTest::addRow("empty") << QString() << QString();
        QTest::addRow("user name") << u"https://ana@example.com"_s << QString();
        QTest::addRow("password only") << u"https://:secreto@example.com"_s << QString();
        QTest::addRow("user name and password") << u"https://ana:secreto@example.com/"_s << QString();
        QTest::addRow("empty user info") << u"https://@example.com"_s << u"https://example.com"_s;
        QTest::addRow("percent-encoded host") << u"https://ex%61mple.com"_s << u"https://example.com"_s;
        QTest::addRow("encoded NUL in host") << u"https://exa%00mple.com"_s << QString();
        QTest::addRow("space in host") << u"https://exa mple.com"_s << QString();
        QTest::addRow("trailing dot stays") << u"https://Example.com./"_s << u"https://example.com."_s;
        QTest::addRow("IPv4 in hexadecimal") << u"https://0x7f.1/"_s << u"https://127.0.0.1"_s;
        QTest::addRow("double hyphen") << u"https://a--b.Example.com"_s << u"https://a--b.example.com"_s;
        QTest::addRow("label ending in a hyphen") << u"https://a-.example.com"_s << QString();
        QTest::addRow("IPv4") << u"https://192.168.0.1:8443"_s << u"https://192.168.0.1:8443"_s;
        QTest::addRow("IPv6") << u"https://[::1]/"_s << u"https://[::1]"_s;
        QTest::addRow("IPv6 upper case with port") << u"https://[FE80::A]:8443/x"_s << u"https://[fe80::a]:8443"_s;
        QTest::addRow("IPv6 whose last group looks like a port") << u"https://[1::1:80]"_s << u"https://[1::1:80]"_s;
        QTest::addRow("IPv6 with that port") << u"https://[1::1]:80"_s << u"https://[1::1]:80"_s;
        QTest::addRow("internationalised, Unicode") << u"https://BÜCHER.de/"_s << u"https://bücher.de"_s;
        QTest::addRow("internationalised, ACE") << u"https://xn--bcher-kva.de"_s << u"https://bücher.de"_s;
        QTest::addRow("internationalised, ACE kept for other domains")
            << u"https://例子.测试"_s << u"https://xn--fsqu00a.xn--0zwm56d"_s;
        QTest::addRow("compatibility characters folded") << u"https://ⓔxample.com"_s << u"https://example.com"_s;
        QTest::addRow("bidirectional control in host") << u"https://%E2%80%AEevil.com"_s << QString();
    }

    void origin()
    {
        QFETCH(QString, text);
        QFETCH(QString, origin);
        const QString result = VaultBrowser::origin(text);
        QCOMPARE(result, origin);
        // A stored origin (a captured record's "url") reads back as itself,
        // and a record with the address matches exactly its origin.
        if (!result.isEmpty())
            QCOMPARE(VaultBrowser::origin(result), result);
        QCOMPARE(VaultBrowser::matches(QJsonObject{{u"url"_s, text}}, result), !result.isEmpty());
        // The quick reading of a plain address never names another origin.
        const QString plain = VaultBrowser::plainOrigin(text);
        if (!plain.isEmpty() && !result.isEmpty())
            QCOMPARE(plain, result);
    }

    void matches_data()
    {
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<QString>("origin");
        QTest::addColumn<bool>("matches");
        const QString site = u"https://example.com"_s;
        QTest::addRow("same origin") << QByteArray("{\"url\":\"https://example.com\"}") << site << true;
        QTest::addRow("path and query") << QByteArray("{\"url\":\"https://example.com/login?x=1\"}") << site << true;
        QTest::addRow("explicit 443") << QByteArray("{\"url\":\"https://example.com:443/\"}") << site << true;
        QTest::addRow("upper-case host") << QByteArray("{\"url\":\"https://EXAMPLE.com\"}") << site << true;
        QTest::addRow("asked with a path")
            << QByteArray("{\"url\":\"https://example.com\"}") << u"https://Example.com/a?b"_s << true;
        QTest::addRow("http") << QByteArray("{\"url\":\"http://example.com\"}") << site << false;
        QTest::addRow("other port") << QByteArray("{\"url\":\"https://example.com:8443\"}") << site << false;
        QTest::addRow("port asked, none stored")
            << QByteArray("{\"url\":\"https://example.com\"}") << u"https://example.com:8443"_s << false;
        QTest::addRow("subdomain") << QByteArray("{\"url\":\"https://login.example.com\"}") << site << false;
        QTest::addRow("parent domain") << QByteArray("{\"url\":\"https://example.com\"}")
                                       << u"https://login.example.com"_s << false;
        QTest::addRow("trailing dot") << QByteArray("{\"url\":\"https://example.com.\"}") << site << false;
        QTest::addRow("user name stored") << QByteArray("{\"url\":\"https://ana@example.com\"}") << site << false;
        QTest::addRow("no scheme stored") << QByteArray("{\"url\":\"example.com\"}") << site << false;
        QTest::addRow("second urls element")
            << QByteArray("{\"url\":\"https://other.org\",\"urls\":[\"http://example.com\",\"https://example.com/x\"]}")
            << site << true;
        QTest::addRow("non-string urls elements skipped")
            << QByteArray("{\"urls\":[7,null,{\"url\":\"https://example.com\"},\"https://example.com\"]}") << site
            << true;
        QTest::addRow("urls not an array") << QByteArray("{\"urls\":\"https://example.com\"}") << site << false;
        QTest::addRow("url not a string") << QByteArray("{\"url\":[\"https://example.com\"]}") << site << false;
        QTest::addRow("empty record") << QByteArray("{}") << site << false;
        QTest::addRow("asked origin invalid")
            << QByteArray("{\"url\":\"http://example.com\"}") << u"http://example.com"_s << false;
        QTest::addRow("both empty") << QByteArray("{\"url\":\"\"}") << QString() << false;
        QTest::addRow("internationalised, either form")
            << QByteArray("{\"url\":\"https://bücher.de/konto\"}") << u"https://xn--bcher-kva.de"_s << true;
        QTest::addRow("port with leading zeros")
            << QByteArray("{\"url\":\"https://example.com:08443/\"}") << u"https://example.com:8443"_s << true;
        QTest::addRow("port out of range stored")
            << QByteArray("{\"url\":\"https://example.com:65979/\"}") << u"https://example.com:443"_s << false;
        QTest::addRow("host numbers in another notation")
            << QByteArray("{\"url\":\"https://0x7f.0.0.1/\"}") << u"https://127.0.0.1"_s << true;
        QTest::addRow("host with a backslash")
            << QByteArray("{\"url\":\"https://example.com\\\\@evil.org\"}") << site << false;
        QTest::addRow("IPv6, port against last group")
            << QByteArray("{\"url\":\"https://[1::1:80]\"}") << u"https://[1::1]:80"_s << false;
        // The record type is the fill's business, not the matcher's.
        QTest::addRow("passkey record with the same url")
            << QByteArray("{\"credentialType\":\"passkey\",\"url\":\"https://example.com\"}") << site << true;
    }

    void matches()
    {
        QFETCH(QByteArray, entry);
        QFETCH(QString, origin);
        QFETCH(bool, matches);
        QCOMPARE(VaultBrowser::matches(QJsonDocument::fromJson(entry).object(), origin), matches);
    }
};

QTEST_GUILESS_MAIN(TestBrowserOrigin)
#include "tst_browserorigin.moc"
