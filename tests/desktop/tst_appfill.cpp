/*
 * Runs VaultApps::fill against a Python script that stands in for the helper and a Vault made of
 * lambdas over the test object's members. A fill asks the script which window is in front, offers
 * matching credentials through m_choose, stores a new binding if one is needed, gives the focus
 * back and sends the password. The script logs its requests to a file, which fills() reads to see
 * what would have been typed. Tests steer a run by changing members before it or from inside a
 * callback; init() resets them in between.
 */
#include "desktop/vaultapps.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace Qt::StringLiterals;

// Application fill from capture to fill, with a fake helper and the
// editor's side as callbacks.
class TestAppFill : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Its script path is set once in initTestCase and then reused for all the tests.
    VaultApps::Limits m_limits;
    QJsonArray m_entries;
    bool m_unlocked = true;
    // Raised together with clearing m_unlocked wherever a test simulates a lock in the middle of a
    // fill.
    quint64 m_generation = 0;
    bool m_sealFails = false;
    int m_touches = 0;
    QStringList m_messages;
    QStringList m_offered;
    // Plays the user in the selection dialog: returns an index into the labels offered, or -1 to
    // cancel. It may also change the vault first, as though something happened while the dialog
    // was open.
    std::function<int()> m_choose;
    // The window of each hand-back, with the fills sent before it.
    QList<std::pair<int, qsizetype>> m_handedBack;
    std::function<void()> m_onHandBack;

    // The callbacks are matched by position and read the members when called, not when the Vault
    // is built. A lock or a takeover in mid-fill is therefore seen by the fill already running.
    VaultApps::Vault vault()
    {
        return {[this] { return m_unlocked; },
                [this] { return m_generation; },
                [] { return true; },
                [this] { return m_entries; },
                [this](const std::function<bool(QJsonArray &, QString &)> &edit, QString &error) {
                    // The edit works on a copy, which replaces m_entries after both the edit and
                    // the simulated sealing succeed. A failure at either point leaves the stored
                    // entries untouched.
                    QJsonArray entries = m_entries;
                    if (!edit(entries, error))
                        return false;
                    if (m_sealFails) {
                        error = u"No se pudo cifrar."_s;
                        return false;
                    }
                    m_entries = entries;
                    return true;
                },
                [this] { ++m_touches; },
                [this](const QString &text) { m_messages.append(text); },
                [this](const QString &, const QString &, const QStringList &labels) {
                    m_offered = labels;
                    return m_choose();
                },
                [this](const QJsonObject &target) {
                    // Counting the logged fills at this moment records the order: {7, 0} means
                    // window 7 got the focus back before a password was sent.
                    m_handedBack.append({target.value("window"_L1).toInt(), fills().size()});
                    if (m_onHandBack)
                        m_onHandBack();
                }};
    }

    // Sets the script's next answer and the seconds it waits before giving it. Both files are
    // flushed when their QFile objects go out of scope, so they are complete before a fill can
    // start the script.
    void setCapture(const QByteArray &reply, const QByteArray &delay = "0")
    {
        QFile file(m_dir.filePath(u"capture"_s));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(reply);
        QFile wait(m_dir.filePath(u"delay"_s));
        QVERIFY(wait.open(QIODevice::WriteOnly | QIODevice::Truncate));
        wait.write(delay);
    }

    // The log has one JSON object per line; capture requests are skipped. With no log yet, the
    // list is empty, which nothingIsFilled relies on.
    QList<QJsonObject> fills() const
    {
        QList<QJsonObject> sent;
        QFile file(m_dir.filePath(u"requests"_s));
        if (file.open(QIODevice::ReadOnly)) {
            while (!file.atEnd()) {
                const QJsonObject request = QJsonDocument::fromJson(file.readLine()).object();
                if (request.value("op"_L1) == "fill"_L1)
                    sent.append(request);
            }
        }
        return sent;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_limits.script = m_dir.filePath(u"helper.py"_s);
        QFile file(m_limits.script);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The script finds its files through the folder of its own path, sys.argv[0]. It logs the
        // request before the capture delay, so a capture that is cut short is still on record.
        file.write("import json, os, sys, time\n"
                   "here = os.path.dirname(sys.argv[0])\n"
                   "request = json.loads(sys.stdin.read())\n"
                   "open(os.path.join(here, 'requests'), 'a').write(json.dumps(request) + '\\n')\n"
                   "if request['op'] == 'capture':\n"
                   "    time.sleep(float(open(os.path.join(here, 'delay')).read()))\n"
                   "    print(open(os.path.join(here, 'capture')).read())\n"
                   "else:\n"
                   "    print(json.dumps({'ok': True}))\n");
    }

    // Runs before each test function and each data row. It also replaces m_choose and
    // m_onHandBack, whose lambdas may refer to locals of the test that has just ended.
    void init()
    {
        QFile::remove(m_dir.filePath(u"requests"_s));
        // The captured path differs in case from the "/opt/tools/app" stored below, yet
        // boundCredentialFillsWithoutSealing expects the two to match.
        setCapture(R"({"ok": true, "path": "/OPT/Tools/App", "title": "Acceso", "window": 7})");
        // One credential bound to the program, one unbound and one passkey. The passkey must not
        // be offered, so index 1 of the labels means "Libre".
        m_entries = {
            QJsonObject{{"title"_L1, "App"_L1},
                        {"username"_L1, "ana"_L1},
                        {"password"_L1, "a"_L1},
                        {"appPath"_L1, "/opt/tools/app"_L1}},
            QJsonObject{{"title"_L1, "Libre"_L1}, {"password"_L1, "b"_L1}},
            QJsonObject{{"title"_L1, "Llave"_L1}, {"credentialType"_L1, "passkey"_L1}, {"password"_L1, "c"_L1}},
        };
        m_unlocked = true;
        m_generation = 0;
        m_sealFails = false;
        m_touches = 0;
        m_messages.clear();
        m_offered.clear();
        m_choose = [] { return 0; };
        m_handedBack.clear();
        m_onHandBack = {};
    }

    void choosingAnUnboundCredentialBindsItAndFills()
    {
        m_choose = [] { return 1; };
        VaultApps::fill(vault(), m_limits);
        // A label is the title and the user name around a dot; without a user name the separator
        // stays, as in "Libre · ".
        QCOMPARE(m_offered, (QStringList{u"App · ana"_s, u"Libre · "_s}));
        // The binding keeps the captured spelling, capitals included.
        QCOMPARE(m_entries.at(1).toObject().value("appPath"_L1).toString(), u"/OPT/Tools/App"_s);
        QCOMPARE(m_touches, 1);
        const QList<QJsonObject> sent = fills();
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().value("password"_L1).toString(), u"b"_s);
        QCOMPARE(sent.first().value("target"_L1).toObject().value("window"_L1).toInt(), 7);
        // The record has no user name, so the key is left out of the request altogether.
        QVERIFY(!sent.first().contains("username"_L1));
        QVERIFY(m_messages.isEmpty());
        // The captured window has the focus back before anything is typed.
        QCOMPARE(m_handedBack, (QList<std::pair<int, qsizetype>>{{7, 0}}));

        // Bound now: another program no longer gets it.
        setCapture(R"({"ok": true, "path": "/usr/bin/other", "title": "Otra"})");
        // Both password records are now bound to /OPT/Tools/App, in one spelling or another, and
        // the passkey does not count, so nothing is left for another program and a message
        // appears.
        m_choose = [] { return -1; };
        VaultApps::fill(vault(), m_limits);
        QCOMPARE(m_messages,
                 QStringList{u"No hay credenciales para esta aplicación. Crea una credencial en Zafrela."_s});
    }

    void boundCredentialFillsWithoutSealing()
    {
        VaultApps::fill(vault(), m_limits);
        // A credential that is bound already needs no edit, so the touch callback, which counts 1
        // in the binding test, is not reached.
        QCOMPARE(m_touches, 0);
        QCOMPARE(fills().size(), 1);
        QCOMPARE(fills().first().value("password"_L1).toString(), u"a"_s);
    }

    void nothingIsFilled_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QStringList>("messages");
        QTest::addRow("dialog cancelled") << u"cancel"_s << QStringList();
        QTest::addRow("locked during the dialog") << u"lock"_s << QStringList();
        QTest::addRow("sealing the binding fails") << u"seal"_s << QStringList{u"No se pudo cifrar."_s};
        QTest::addRow("capture fails") << u"capture"_s << QStringList{u"Sin ventana."_s};
        QTest::addRow("locked during capture") << u"lock-capture"_s << QStringList();
        QTest::addRow("locked while the focus goes back") << u"lock-handback"_s << QStringList();
    }

    void nothingIsFilled()
    {
        QFETCH(QString, how);
        QFETCH(QStringList, messages);
        const QJsonArray before = m_entries;
        // Captures `how` by reference, which is sound for as long as this function runs; init()
        // drops the lambda before the next row.
        m_choose = [&] {
            if (how == "lock"_L1) {
                m_unlocked = false;
                ++m_generation;
                // Still returns a valid choice after locking, so it is the lock that has to stop
                // the fill and not a cancelled dialog.
                return 1;
            }
            if (how == "lock-handback"_L1)
                return 0; // bound already: nothing is sealed first
            return how == "cancel"_L1 ? -1 : 1;
        };
        m_sealFails = how == "seal"_L1;
        if (how == "capture"_L1)
            setCapture(R"({"ok": false, "error": "Sin ventana."})");
        if (how == "lock-capture"_L1) {
            // The script would answer after 5 seconds and the lock falls after 200 ms. The timer
            // can fire because events are still handled while the capture is awaited.
            setCapture(R"({"ok": true, "path": "/a", "title": "t"})", "5");
            QTimer::singleShot(200, this, [this] {
                m_unlocked = false;
                ++m_generation;
            });
        }
        if (how == "lock-handback"_L1)
            m_onHandBack = [this] {
                m_unlocked = false;
                ++m_generation;
            };
        VaultApps::fill(vault(), m_limits);
        QVERIFY(fills().isEmpty());
        QCOMPARE(m_messages, messages);
        QCOMPARE(m_touches, 0);
        // The focus is handed back as the last step before typing. Of these rows, the one that
        // locks during that very step gets so far; the others stop earlier.
        QCOMPARE(m_handedBack.size(), how == "lock-handback"_L1 ? 1 : 0);
        if (how != "seal"_L1)
            QCOMPARE(m_entries, before);
    }

    // A synchronised container taken over while the dialog is open: the
    // record chosen is found again by its id (an identical record when it
    // has none); another record's password is never typed.
    void takeoverDuringTheDialog_data()
    {
        const QJsonObject app{
            {"id"_L1, "a1"_L1}, {"title"_L1, "App"_L1}, {"password"_L1, "a"_L1}, {"appPath"_L1, "/opt/tools/app"_L1}};
        const QJsonObject free{{"id"_L1, "b2"_L1}, {"title"_L1, "Libre"_L1}, {"password"_L1, "b"_L1}};
        const QJsonObject fresh{{"id"_L1, "n3"_L1}, {"title"_L1, "Nueva"_L1}, {"password"_L1, "n"_L1}};
        const QJsonObject plain{{"title"_L1, "Sin id"_L1}, {"password"_L1, "c"_L1}};
        // The same id as "Libre", but bound to another program in the meantime: the record can be
        // found again and is still unfit for this one.
        QJsonObject elsewhere = free;
        elsewhere.insert("appPath"_L1, "/usr/bin/otra"_L1);
        const QString gone = u"La credencial elegida ya no está en la zafrela; no se rellenó nada."_s;
        const QString changed
            = u"La credencial elegida cambió y ya no sirve para esta aplicación; no se rellenó nada."_s;

        QTest::addColumn<QJsonArray>("before");
        // Index into the labels, which here equals the position in `before`, as none of the three
        // records is a passkey.
        QTest::addColumn<int>("chosen");
        QTest::addColumn<QJsonArray>("after");
        QTest::addColumn<QString>("typed");
        // Title of the record that must gain the captured path; empty if no binding is to be
        // stored.
        QTest::addColumn<QString>("bound");
        QTest::addColumn<QStringList>("messages");
        const QJsonArray three{app, free, plain};
        QTest::addRow("unchanged") << three << 1 << three << u"b"_s << u"Libre"_s << QStringList();
        // After the takeover index 1 is "App" with password "a". Finding the record by its id b2
        // still types "b".
        QTest::addRow("moved behind a new record")
            << three << 1 << QJsonArray{fresh, app, free, plain} << u"b"_s << u"Libre"_s << QStringList();
        QTest::addRow("bound record moved")
            << three << 0 << QJsonArray{free, app, plain} << u"a"_s << QString() << QStringList();
        // Without an id the whole record is compared: index 2 now holds "Libre", while the
        // identical record has moved to index 0, so "c" is typed.
        QTest::addRow("record without id moved")
            << three << 2 << QJsonArray{plain, app, free} << u"c"_s << u"Sin id"_s << QStringList();
        QTest::addRow("removed") << three << 1 << QJsonArray{app, plain} << QString() << QString() << QStringList{gone};
        QTest::addRow("bound elsewhere meanwhile")
            << three << 1 << QJsonArray{app, elsewhere, plain} << QString() << QString() << QStringList{changed};
    }

    void takeoverDuringTheDialog()
    {
        QFETCH(QJsonArray, before);
        QFETCH(int, chosen);
        QFETCH(QJsonArray, after);
        QFETCH(QString, typed);
        QFETCH(QString, bound);
        QFETCH(QStringList, messages);
        m_entries = before;
        m_choose = [&] {
            // The swap falls after the labels were shown and before the choice comes back, the
            // moment at which a remembered index goes stale.
            m_entries = after;
            return chosen;
        };
        VaultApps::fill(vault(), m_limits);

        const QList<QJsonObject> sent = fills();
        QCOMPARE(sent.size(), typed.isEmpty() ? 0 : 1);
        if (!typed.isEmpty())
            QCOMPARE(sent.first().value("password"_L1).toString(), typed);
        QCOMPARE(m_messages, messages);
        QCOMPARE(m_touches, bound.isEmpty() ? 0 : 1);
        // The binding must go into the new list without losing or doubling a record. The loop then
        // allows a change in the record titled `bound`; with `bound` empty no title matches, and
        // the whole list has to equal `after`.
        QCOMPARE(m_entries.size(), after.size());
        for (qsizetype i = 0; i < after.size(); ++i) {
            const QJsonObject record = m_entries.at(i).toObject();
            if (record.value("title"_L1).toString() == bound)
                QCOMPARE(record.value("appPath"_L1).toString(), u"/OPT/Tools/App"_s);
            else
                QCOMPARE(record, after.at(i).toObject());
        }
    }
};

// A QCoreApplication is enough here: the dialog is a callback, and timers and child processes need
// no display.
QTEST_GUILESS_MAIN(TestAppFill)
#include "tst_appfill.moc"
