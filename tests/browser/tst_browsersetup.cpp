/*
 * Checks how the manifests that lead browsers to the launcher are read, written and removed,
 * mostly inside a temporary folder laid out by Fake. The tests fill in that tree, pass its Places
 * to Integration and compare the returned status or the bytes on disk. Two tests run the build's
 * Python engine and demand the same manifests and user folders from it as from the C++ side. The
 * last one drives the editor's dialog through its buttons. Browsers are addressed by position,
 * from 0 for Chromium to 3 for Firefox, so the order set in Fake must match the one in the status
 * list.
 */
#include "support/editorfixture.h"

#include "browser/vaultbrowserintegration.h"

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace EditorFixture;

using Integration = VaultBrowserIntegration;
using Host = Integration::Host;

namespace {

// The file name looked for in the user and the system folders alike; the "foreign host name" row
// changes the same identifier inside the manifest and leaves the file name as it is.
const QString ManifestName = u"com.brandolix.zafrela.json"_s;

// Creates the parent folders as needed and replaces any earlier content. A parent that cannot be
// made is not reported by itself; it shows up as a failed open, hence as false.
bool put(const QString &path, const QByteArray &bytes, bool runnable = false)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return false;
    // Closing flushes the buffered bytes before the mode is changed; the execute bit is then added
    // to whatever permissions the file was created with.
    file.close();
    return !runnable || file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
}

// A file that cannot be opened gives an empty array, just as an empty file does, so the tests that
// care about absence ask QFileInfo::exists instead.
QByteArray bytesOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The build's own interpreter running a few lines of the engine's
// browser_manifests.py; its standard output, or a null array on failure.
QByteArray engine(const QString &code, const QStringList &arguments = {})
{
    QProcess python;
    // With -I Python ignores PYTHON* variables and leaves the working directory out of sys.path,
    // so the bridge folder has to be inserted by hand before the import. The caller's code is
    // joined on after arg() has run, so a % inside it is left alone. With -c the first of
    // `arguments` is sys.argv[1].
    python.start(TestSupport::buildDir() + u"/python/bin/python3"_s,
                 QStringList{u"-I"_s, u"-c"_s,
                             u"import sys; sys.path.insert(0, %1); import browser_manifests as m\n"_s.arg(
                                 u"'"_s + TestSupport::buildDir() + u"/bridge'"_s)
                                 + code}
                     + arguments);
    // waitForFinished is false for a process that never started as well as for one still running
    // after 30 seconds. The exit status is tested apart from the code, because a crashed process
    // has no meaningful exit code.
    if (!python.waitForFinished(30000) || python.exitStatus() != QProcess::NormalExit || python.exitCode() != 0) {
        qWarning("%s", python.readAllStandardError().constData());
        return {};
    }
    return python.readAllStandardOutput();
}

// A build folder of its own under `root`: interpreter, launcher and the
// four browsers' folders, none of them the machine's.
struct Fake
{
    QString root;
    // Passed to Integration where the editor would use Places::current(). Tests may alter it after
    // construction, as registerRefuses does with buildFolder.
    Integration::Places places;

    // Computes paths and touches no disk; build() or put() creates the files a test wants to
    // exist.
    explicit Fake(const QString &folder)
        : root(folder)
    {
        places.interpreter = root + u"/app/python/bin/python3"_s;
        places.host = root + u"/app/bridge/zafrela-browser-host"_s;
        places.buildFolder = true;
        // This order gives the indexes used all over the tests: 0 chromium, 1 chrome, 2 edge, 3
        // firefox.
        const QStringList names{u"chromium"_s, u"chrome"_s, u"edge"_s, u"firefox"_s};
        for (const QString &name : names) {
            const bool firefox = name == "firefox"_L1;
            // Positional initialisation, so the values must follow the order of the struct's
            // fields. Chrome and Edge get an empty extension folder, which makes their extension
            // state unknown instead of "not installed"; programAndExtension checks this for
            // Chrome.
            places.browsers.append({name,
                                    firefox,
                                    {root + u"/programs/"_s + name},
                                    root + u"/user/"_s + name,
                                    root + u"/system/"_s + name,
                                    name == "chrome"_L1 || name == "edge"_L1 ? QString() : root + u"/ext/"_s + name,
                                    u"chrome://extensions"_s});
        }
    }

    // Writes a launcher whose first line names the interpreter of the same tree. Registration
    // depends on that match: the "moved" case rewrites the line to another interpreter and expects
    // a refusal.
    bool build() const
    {
        return put(places.interpreter, "#!/bin/sh\n", true)
            && put(places.host, "#!" + places.interpreter.toUtf8() + " -I\nimport browser_host\n", true);
    }
    QString user(int browser) const { return places.browsers.at(browser).userFolder + u'/' + ManifestName; }
    QString system(int browser) const { return places.browsers.at(browser).systemFolder + u'/' + ManifestName; }
};

} // namespace

// Each slot with a `_data` partner runs once per row of it. The tests that need a tree make their
// own QTemporaryDir, so no manifest passes from one row to the next.
class TestBrowserSetup : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Chromium (0) and Firefox (3) over every kind of manifest folder.
    void status_data()
    {
        // `user` and `system` hold the kind of manifest to place in that folder, or nothing for no
        // file; status() turns the kind into bytes. `named` is the kind whose launcher path must
        // be reported, left empty where no path is checked.
        QTest::addColumn<int>("browser");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("system");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QString>("named");
        QTest::addRow("none") << 0 << QString() << QString() << int(Host::None) << QString();
        QTest::addRow("user") << 0 << u"own"_s << QString() << int(Host::User) << u"own"_s;
        QTest::addRow("system") << 0 << QString() << u"own"_s << int(Host::System) << u"own"_s;
        QTest::addRow("firefox user") << 3 << u"own"_s << QString() << int(Host::User) << u"own"_s;
        QTest::addRow("firefox system") << 3 << QString() << u"own"_s << int(Host::System) << u"own"_s;
        // The user's manifest wins although the system's would give a better answer: the result is
        // Other, not System. The "broken user over system" row asks the same of a user manifest
        // whose launcher is gone; there is no falling back to the system's.
        QTest::addRow("user before system") << 0 << u"other"_s << u"own"_s << int(Host::Other) << u"other"_s;
        QTest::addRow("broken path") << 0 << QString() << u"missing"_s << int(Host::Broken) << u"missing"_s;
        QTest::addRow("broken user over system") << 3 << u"missing"_s << u"own"_s << int(Host::Broken) << u"missing"_s;
        QTest::addRow("foreign host name") << 0 << QString() << u"foreign"_s << int(Host::Invalid) << QString();
        QTest::addRow("not json") << 0 << u"garbage"_s << QString() << int(Host::Invalid) << QString();
        // The file is valid JSON and names an existing launcher, but it was built for the Chromium
        // family, and that is enough for Invalid when Firefox is the reader.
        QTest::addRow("chromium form for firefox")
            << 3 << QString() << u"chromium"_s << int(Host::Invalid) << QString();
        QTest::addRow("relative path") << 0 << u"relative"_s << QString() << int(Host::Invalid) << QString();
    }

    void status()
    {
        QFETCH(int, browser);
        QFETCH(QString, user);
        QFETCH(QString, system);
        QFETCH(int, expected);
        QFETCH(QString, named);
        QTemporaryDir scratch;
        const Fake fake(scratch.path());
        QVERIFY(fake.build());
        const bool firefox = browser == 3;
        const QString other = scratch.path() + u"/other/zafrela-browser-host"_s;
        // This launcher really exists and can be run, which separates Other from Broken; the path
        // behind "missing" below is never created.
        QVERIFY(put(other, "#!/bin/sh\n", true));
        const QHash<QString, QString> paths{{u"own"_s, fake.places.host},
                                            {u"other"_s, other},
                                            {u"missing"_s, scratch.path() + u"/gone/zafrela-browser-host"_s}};
        // Maps a kind to manifest bytes. The three kinds in `paths` differ in nothing but the
        // launcher's path; the others each spoil one thing. "garbage" has no branch of its own and
        // falls through to the cut-off JSON at the end.
        const auto content = [&](const QString &kind) -> QByteArray {
            if (paths.contains(kind))
                return Integration::hostManifest(firefox, paths.value(kind));
            if (kind == "foreign"_L1)
                return Integration::hostManifest(firefox, fake.places.host)
                    .replace("com.brandolix.zafrela", "org.example.other");
            if (kind == "chromium"_L1)
                return Integration::hostManifest(false, fake.places.host);
            if (kind == "relative"_L1)
                return Integration::hostManifest(firefox, u"app/bridge/zafrela-browser-host"_s);
            return "{\"name\": ";
        };
        if (!user.isEmpty())
            QVERIFY(put(fake.user(browser), content(user)));
        if (!system.isEmpty())
            QVERIFY(put(fake.system(browser), content(system)));

        const QList<Integration::BrowserStatus> lines = Integration::browserStatus(fake.places);
        QCOMPARE(lines.size(), 4);
        const Integration::BrowserStatus &line = lines.at(browser);
        QCOMPARE(int(line.host), expected);
        // The expected file is the user's if one was placed, else the system's, else none. An
        // invalid manifest must be named too, so that its message can point at it.
        QCOMPARE(line.manifest,
                 user.isEmpty() ? system.isEmpty() ? QString() : fake.system(browser) : fake.user(browser));
        if (!named.isEmpty()) {
            QCOMPARE(line.hostPath, paths.value(named));
            if (line.host == Host::Broken || line.host == Host::Other)
                QVERIFY2(line.hostText.contains(line.hostPath), qPrintable(line.hostText));
        }
        if (line.host == Host::Invalid)
            QVERIFY2(line.hostText.contains(line.manifest), qPrintable(line.hostText));
        // A manifest placed for one browser must not show up under another, so the remaining three
        // still have to say None.
        for (int i = 0; i < lines.size(); ++i)
            if (i != browser)
                QCOMPARE(lines.at(i).host, Host::None);
    }

    void programAndExtension()
    {
        QTemporaryDir scratch;
        const Fake fake(scratch.path());
        // build() is not called here: finding programs and extensions is checked without an
        // interpreter or a launcher in place.
        QVERIFY(put(fake.places.browsers.at(0).programs.at(0), "#!/bin/sh\n", true));
        // The file exists but lacks the execute bit, so Firefox must count as not found.
        QVERIFY(put(fake.places.browsers.at(3).programs.at(0), "not runnable"));
        QVERIFY(put(fake.places.browsers.at(0).extensionFolder + u"/manifest.json"_s, "{}"));
        QDir().mkpath(fake.places.browsers.at(3).extensionFolder); // a folder without the extension

        const QList<Integration::BrowserStatus> lines = Integration::browserStatus(fake.places);
        const QList<bool> found{lines.at(0).found, lines.at(1).found, lines.at(2).found, lines.at(3).found};
        // The extra parentheses keep the preprocessor from splitting the braced list at its commas
        // into more macro arguments.
        QCOMPARE(found, (QList<bool>{true, false, false, false}));
        QVERIFY(lines.at(0).extensionKnown && lines.at(0).extension);
        QCOMPARE(lines.at(0).extensionText, u"Extensión instalada para todos los usuarios"_s);
        QVERIFY(!lines.at(1).extensionKnown);
        QCOMPARE(lines.at(1).extensionText, u"Compruébala en chrome://extensions"_s);
        QVERIFY(lines.at(3).extensionKnown && !lines.at(3).extension);
        QCOMPARE(lines.at(3).extensionText, u"Extensión no instalada (paquete webext-zafrela-firefox)"_s);
    }

    // The same bytes as the engine writes, for paths JSON must escape too.
    void manifestsMatchTheEngine_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addRow("build folder") << TestSupport::buildDir() + u"/bridge/zafrela-browser-host"_s;
        QTest::addRow("escapes") << u"/home/ana/Año \"nuevo\"\\\t€ 😀/bridge/zafrela-browser-host"_s;
    }

    void manifestsMatchTheEngine()
    {
        QFETCH(QString, host);
        for (const bool firefox : {false, true}) {
            // json.dumps ends without a newline, so one is added here; hostManifest is thereby
            // held to a two-space indent and one final line break.
            const QByteArray written = engine(
                u"import json; sys.stdout.write(json.dumps(m.manifest(sys.argv[1], sys.argv[2]), indent=2) + '\\n')"_s,
                {firefox ? u"firefox"_s : u"chromium"_s, host});
            // Tells an engine that failed to run, which yields an empty array, from one whose
            // manifest differs.
            QVERIFY(!written.isEmpty());
            QCOMPARE(Integration::hostManifest(firefox, host), written);
        }
    }

    // The user folders the engine's `user` command writes to.
    void userFoldersMatchTheEngine_data()
    {
        QTest::addColumn<QByteArray>("config");
        QTest::addRow("XDG_CONFIG_HOME") << QByteArray("/tmp/elsewhere/config");
        QTest::addRow("relative XDG_CONFIG_HOME") << QByteArray("config");
        // A null array stands for "remove the variable", which the test tells apart with isNull();
        // an empty but non-null value would be set as such.
        QTest::addRow("unset") << QByteArray();
    }

    void userFoldersMatchTheEngine()
    {
        QFETCH(QByteArray, config);
        const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
        const auto back = qScopeGuard([&saved] { qputenv("XDG_CONFIG_HOME", saved); });
        if (config.isNull())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", config);
        // The child process inherits this process's environment, so the variable must be changed
        // before the engine starts and before Places::current() is called below. Both sides then
        // work from the same setting.
        const QByteArray folders = engine(u"f = m.user_folders(); print('\\n'.join(f[b] for b in sys.argv[1:]))"_s,
                                          {u"chromium"_s, u"chrome"_s, u"edge"_s, u"firefox"_s});
        QStringList own;
        for (const Integration::BrowserPlaces &browser : Integration::Places::current().browsers)
            own << browser.userFolder;
        // print ends its output with a newline, hence the one added here. Comparing the joined
        // text also fixes the order of the four browsers.
        QCOMPARE(own.join(u'\n') + u'\n', QString::fromUtf8(folders));
    }

    // Registering writes the user's four manifests, over a link too, and
    // leaves the system's alone; removing takes back only the user's.
    void registerAndRemove()
    {
        QTemporaryDir scratch;
        const Fake fake(scratch.path());
        QVERIFY(fake.build());
        const QString installed = scratch.path() + u"/installed/zafrela-browser-host"_s;
        QVERIFY(put(installed, "#!/bin/sh\n", true));
        // The system manifest names a second launcher, not the one of the fake build folder. That
        // is why the status at the end, once the user's manifest is gone, is Other and not System.
        const QByteArray systemBytes = Integration::hostManifest(false, installed);
        QVERIFY(put(fake.system(0), systemBytes));
        QDir().mkpath(fake.places.browsers.at(0).userFolder);
        // Chromium's user manifest starts as a link to the system's. Writing through it would
        // change the system file, so registering has to put a regular file in its place; the
        // isSymLink and systemBytes checks below would catch the difference.
        QVERIFY(QFile::link(fake.system(0), fake.user(0)));
        QVERIFY(put(fake.user(3), "old"));

        QString error;
        QVERIFY2(Integration::registerUser(fake.places, error), qPrintable(error));
        for (int i = 0; i < 4; ++i) {
            const QFileInfo written(fake.user(i));
            QVERIFY(!written.isSymLink());
            QCOMPARE(bytesOf(fake.user(i)), Integration::hostManifest(i == 3, fake.places.host));
            // Qt's permission flags use one hex digit per class, so 0x0777 selects user, group and
            // others and drops the separate owner digit. 0x0644 then means read and write for the
            // user and read for the other two.
            QCOMPARE(written.permissions().toInt() & 0x0777, 0x0644);
            QCOMPARE(Integration::browserStatus(fake.places).at(i).host, Host::User);
        }
        QCOMPARE(bytesOf(fake.system(0)), systemBytes);
        QVERIFY(Integration::hasUserManifests(fake.places));

        QVERIFY2(Integration::unregisterUser(fake.places, error), qPrintable(error));
        for (int i = 0; i < 4; ++i)
            QVERIFY(!QFileInfo::exists(fake.user(i)));
        QVERIFY(!Integration::hasUserManifests(fake.places));
        QCOMPARE(bytesOf(fake.system(0)), systemBytes);
        QCOMPARE(Integration::browserStatus(fake.places).at(0).host, Host::Other);
        QVERIFY2(Integration::unregisterUser(fake.places, error), qPrintable(error)); // nothing left: fine
    }

    void registerRefuses_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("message");
        // `message` is a fragment that the error has to contain, not its full text.
        QTest::addRow("installed program") << u"installed"_s << u"paquete"_s;
        QTest::addRow("no interpreter") << u"interpreter"_s << u"Falta el intérprete de Zafrela"_s;
        QTest::addRow("no launcher") << u"launcher"_s << u"Falta el conector del navegador"_s;
        QTest::addRow("launcher of another folder") << u"moved"_s << u"no es de esta carpeta"_s;
        QTest::addRow("unwritable folder") << u"blocked"_s << u"No se pudo registrar el conector del navegador"_s;
    }

    // Nothing is left changed: the manifest that was there keeps its bytes.
    void registerRefuses()
    {
        QFETCH(QString, fault);
        QFETCH(QString, message);
        QTemporaryDir scratch;
        Fake fake(scratch.path());
        QVERIFY(fake.build());
        // An earlier manifest for the first browser, with bytes that registering would replace. If
        // they survive, the refusal came without a lasting write.
        QVERIFY(put(fake.user(0), "old"));
        if (fault == "installed"_L1)
            fake.places.buildFolder = false;
        else if (fault == "interpreter"_L1)
            QVERIFY(QFile::remove(fake.places.interpreter));
        else if (fault == "launcher"_L1)
            QVERIFY(QFile::remove(fake.places.host));
        else if (fault == "moved"_L1)
            QVERIFY(put(fake.places.host, "#!/elsewhere/python/bin/python3 -I\n", true));
        else // a file where the last browser's folder must be
            QVERIFY(put(fake.places.browsers.at(3).userFolder, "in the way"));

        QString error;
        QVERIFY(!Integration::registerUser(fake.places, error));
        QVERIFY2(error.contains(message), qPrintable(error));
        QCOMPARE(bytesOf(fake.user(0)), QByteArray("old"));
        // Firefox is left out of this loop, as its folder is itself a file in the blocked case.
        for (int i = 1; i < 3; ++i)
            QVERIFY(!QFileInfo::exists(fake.user(i)));
    }

    // The editor's command, run from this build folder: the dialog's table
    // and its two commands over the throw-away home.
    void dialogRegistersThisBuildFolder()
    {
        VaultEditor editor;
        const Integration::Places places = Integration::Places::current();
        QVERIFY(places.buildFolder);
        QStringList hosts;
        QStringList messages;
        // The starting values are the failing ones: if the handler below never meets the dialog,
        // `rows` stays 0 and `removable` stays true, and the comparisons at the end fail.
        bool removable = true;
        int rows = 0;
        const auto column = [](QTableWidget *table, int index) {
            QStringList texts;
            for (int row = 0; row < table->rowCount(); ++row)
                texts << table->item(row, index)->text();
            return texts;
        };
        // Clicks the button by its visible text. An unknown label clicks nothing, which then shows
        // in the messages compared later.
        const auto press = [](QDialog *dialog, const QString &label) {
            for (QPushButton *button : dialog->findChildren<QPushButton *>())
                if (button->text() == label)
                    button->click();
        };
        // Has to be in place before the command is clicked, since the values compared after the
        // click are gathered in here while the dialog is open.
        const std::function<void()> stop = TestSupport::onEveryModal([&](QWidget *modal, int) {
            auto *dialog = qobject_cast<QDialog *>(modal);
            auto *table = modal->findChild<QTableWidget *>(u"browserStatus"_s);
            auto *message = modal->findChild<QLabel *>(u"browserSetupMessage"_s);
            // Some other modal window: it is closed so that it cannot hold up the test, and the
            // results stay at their failing values.
            if (!dialog || !table || !message) {
                modal->close();
                return;
            }
            rows = table->rowCount();
            QCOMPARE(column(table, 0).join(u','), u"Chromium,Google Chrome,Microsoft Edge,Firefox"_s);
            press(dialog, u"Registrar en mis navegadores"_s);
            // The message and the host column are read between the two presses, because removing
            // changes both.
            messages << message->text();
            hosts = column(table, 2);
            press(dialog, u"Quitar de mis navegadores"_s);
            messages << message->text();
            removable = Integration::hasUserManifests(places);
            dialog->reject();
        });
        const auto end = qScopeGuard(stop);
        command(editor, u"Estado de los navegadores"_s)->click();
        QCOMPARE(rows, 4);
        QCOMPARE(hosts, QStringList(4, u"Conector registrado para tu usuario"_s));
        QCOMPARE(messages,
                 (QStringList{u"Conector registrado en tus navegadores. Reinícialos si estaban abiertos."_s,
                              u"Conector quitado de tus navegadores."_s}));
        QVERIFY(!removable);
    }
};

// Starts a full QApplication, which the editor and its dialog need. The .moc file included below
// holds the meta-object code for a Q_OBJECT class declared in a .cpp file.
QTEST_MAIN(TestBrowserSetup)
#include "tst_browsersetup.moc"
