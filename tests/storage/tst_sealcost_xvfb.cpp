#include "support/testsupport.h"

#include "app/zafrelawindow.h"
#include "storage/vaultfile.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QPushButton>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Runs xdotool and returns its standard output; empty on failure or after 10 s.
QString xdotool(const QStringList &arguments)
{
    QProcess tool;
    tool.start(u"xdotool"_s, arguments);
    if (!tool.waitForFinished(10000)) {
        tool.kill();
        tool.waitForFinished();
        return {};
    }
    return tool.exitCode() == 0 ? QString::fromUtf8(tool.readAllStandardOutput()).trimmed() : QString();
}

// A visible window of the program with exactly this title, other than
// `previous`; empty when none shows within 10 s.
QString window(qint64 pid, const QString &title, const QString &previous = {})
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 10000) {
        const QStringList found = xdotool({u"search"_s, u"--onlyvisible"_s, u"--pid"_s, QString::number(pid),
                                           u"--name"_s, u"^"_s + QRegularExpression::escape(title) + u"$"_s})
                                      .split(u'\n', Qt::SkipEmptyParts);
        for (const QString &id : found) {
            if (id != previous)
                return id;
        }
        QTest::qWait(100);
    }
    return {};
}

// Where a ribbon command's button lies in a window laid out as the program lays out its own.
QPoint commandPosition(const QString &command)
{
    ZafrelaWindow layout(false);
    layout.show();
    if (!QTest::qWaitForWindowExposed(&layout))
        return {};
    const auto buttons = layout.findChildren<QPushButton *>();
    for (QPushButton *button : buttons) {
        if (button->property("commandName").toString() == command && button->isVisible())
            return button->mapTo(&layout, button->rect().center());
    }
    return {};
}

} // namespace

// The program never seals a vault with the test suite's cheap key
// derivation, whatever its environment says: the real binary, started with
// the variable set, creates a vault through its own window, and the
// envelope carries the default cost.
class TestSealCost : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void newVaultHasTheDefaultCost()
    {
        QCOMPARE(qgetenv("ZAFRELA_TEST_KDF_COST"), QByteArray("low")); // set by the test runner
        const QPoint unlock = commandPosition(u"Crear o desbloquear"_s);
        QVERIFY(!unlock.isNull());
        const QString vault = QDir::homePath() + u"/Mi zafrela.kovault"_s;
        QVERIFY(!QFileInfo::exists(vault));

        QProcess program;
        program.start(TestSupport::buildDir() + u"/zafrela"_s, QStringList());
        QVERIFY(program.waitForStarted(5000));
        const auto cleanup = qScopeGuard([&] {
            program.kill();
            program.waitForFinished(5000);
        });
        const qint64 pid = program.processId();

        const QString main = window(pid, u"Zafrela"_s);
        QVERIFY(!main.isEmpty());
        xdotool({u"windowfocus"_s, u"--sync"_s, main});
        xdotool({u"key"_s, u"ctrl+n"_s});
        QVERIFY(!window(pid, u"Crear zafrela — Zafrela"_s).isEmpty());
        QTest::qWait(800); // mapped is not yet ready for keys
        xdotool({u"key"_s, u"Return"_s}); // the offered place: the home folder
        QVERIFY(!window(pid, u"Mi zafrela.kovault · Zafrela"_s).isEmpty());
        QTest::qWait(800); // the new vault's panel is laid out

        xdotool({u"mousemove"_s, u"--sync"_s, u"--window"_s, main, QString::number(unlock.x()),
                 QString::number(unlock.y()), u"click"_s, u"1"_s});
        QString previous;
        for (int dialog = 0; dialog < 2; ++dialog) { // the password and its repetition
            const QString asking = window(pid, u"Zafrela"_s, previous);
            QVERIFY(!asking.isEmpty());
            previous = asking;
            QTest::qWait(800);
            xdotool({u"type"_s, u"--delay"_s, u"5"_s, u"caballo-correcto-bateria"_s});
            xdotool({u"key"_s, u"Return"_s});
        }
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(vault).size() > 0, 20000);

        QJsonObject container;
        QString error;
        QVERIFY2(VaultFile::read(vault, container, error), qPrintable(error));
        const QJsonObject envelope = container.value(u"envelope"_s).toObject();
        QCOMPARE(envelope.value(u"opsLimit"_s).toInteger(), 3);
        QCOMPARE(envelope.value(u"memLimit"_s).toInteger(), 64 * 1024 * 1024);
    }
};

QTEST_MAIN(TestSealCost)
#include "tst_sealcost_xvfb.moc"
