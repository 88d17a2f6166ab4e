/*
 * Checks that a captured window gets the password typed into it, and that nothing is typed once
 * another window has the focus. Each test puts a line edit in front, asks the helper to capture
 * it, and hands the returned target back unchanged with the fill request. Typed keys come back to
 * this process as X events, so results are read only after the event loop has run. The hot-key
 * test joins the same two requests to a VaultSession callback.
 */
#include "desktop/vaultapps.h"
#include "desktop/vaultsession.h"
#include "support/testpaths.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QProcess>
#include <QTest>

using namespace Qt::StringLiterals;

// The real application-fill helper on an X server: this test's own window
// with a password field is the application in front.
class TestVaultAppsX11 : public QObject
{
    Q_OBJECT

    static void focus(QLineEdit &field)
    {
        // The helper looks at the window that is active on the X server, so the field must really
        // be active before a capture, not just have been asked to.
        field.show();
        field.activateWindow();
        field.setFocus();
        QVERIFY(QTest::qWaitForWindowActive(&field));
    }

    static bool run(const QJsonObject &request, QJsonObject &reply, QString &error)
    {
        return VaultApps::request(request, reply, error, {});
    }

private Q_SLOTS:
    void captureNamesThisProgramAndFillTypesIntoIt_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addRow("plain") << u"Secreta2024"_s;
        // Some of these characters may have no key in the current layout, so the helper cannot
        // rely on plain key presses for them.
        QTest::addRow("symbols and letters off the keymap") << u"Contraseña-€ #!\"$%&/()=?¡"_s;
    }

    void captureNamesThisProgramAndFillTypesIntoIt()
    {
        QFETCH(QString, password);
        QLineEdit field;
        field.setEchoMode(QLineEdit::Password);
        field.setWindowTitle(u"Acceso de prueba"_s);
        focus(field);

        QJsonObject target;
        QString error;
        QVERIFY2(run({{"op"_L1, "capture"_L1}}, target, error), qPrintable(error));
        // The active window belongs to this process, so the path the helper finds must be this
        // test's own program.
        QCOMPARE(target.value("path"_L1).toString(), QCoreApplication::applicationFilePath());
        QCOMPARE(target.value("title"_L1).toString(), u"Acceso de prueba"_s);

        QJsonObject reply;
        QVERIFY2(run({{"op"_L1, "fill"_L1}, {"target"_L1, target}, {"password"_L1, password}}, reply, error),
                 qPrintable(error));
        // The helper may have finished before the key events are handled here, so the text is
        // polled. text() gives the real characters in spite of the password echo mode.
        QTRY_COMPARE(field.text(), password);
    }

    void focusMovedBeforeFillTypesNothing()
    {
        QLineEdit captured;
        captured.setWindowTitle(u"Capturada"_s);
        focus(captured);
        QJsonObject target;
        QString error;
        QVERIFY2(run({{"op"_L1, "capture"_L1}}, target, error), qPrintable(error));

        QLineEdit other;
        other.setWindowTitle(u"Otra"_s);
        // The target still names the first window while the second is now in front, which is just
        // what fill has to notice.
        focus(other);
        QJsonObject reply;
        QVERIFY(!run({{"op"_L1, "fill"_L1}, {"target"_L1, target}, {"password"_L1, "Secreta2024"_L1}}, reply, error));
        QCOMPARE(error, u"La ventana activa ya no es la capturada; no se rellenó nada."_s);
        // Gives stray key events time to arrive; without the wait, the fields would look empty
        // even if something had been typed.
        QTest::qWait(200);
        QVERIFY(other.text().isEmpty());
        QVERIFY(captured.text().isEmpty());
    }

    // A second client takes the input focus and names the captured window in
    // the root's active-window property, which any client may write: the
    // keys would reach the forger, so nothing is typed.
    void forgedActiveWindowGetsNothing()
    {
        QLineEdit captured;
        captured.setWindowTitle(u"Capturada"_s);
        focus(captured);
        QJsonObject target;
        QString error;
        QVERIFY2(run({{"op"_L1, "capture"_L1}}, target, error), qPrintable(error));

        QProcess forger;
        forger.start(u"/usr/bin/python3"_s,
                     {TestSupport::sourceDir() + "/tests/support/desktop/x11_forger.py"_L1,
                      QString::number(target.value("window"_L1).toInteger())});
        QVERIFY(forger.waitForStarted());
        QVERIFY(forger.waitForReadyRead(10000));
        // The forger must have taken the focus and written the property before fill starts, so its
        // "ready" line is awaited.
        QCOMPARE(forger.readLine().trimmed(), "ready");

        QJsonObject reply;
        // The result is kept and checked last, so that the forger is first ended and asked what it
        // received.
        const bool filled
            = run({{"op"_L1, "fill"_L1}, {"target"_L1, target}, {"password"_L1, "Secreta2024"_L1}}, reply, error);
        QTest::qWait(200);
        // The end of its input tells the forger to report and leave; its output is read only after
        // it has finished.
        forger.closeWriteChannel();
        QVERIFY(forger.waitForFinished(10000));
        // The forger prints a bare JSON string. The brackets make it an array, a form that
        // QJsonDocument reads: "" becomes [""].
        const QString typed = QJsonDocument::fromJson("[" + forger.readAll() + "]").array().at(0).toString();
        QCOMPARE(typed, QString());
        QVERIFY(captured.text().isEmpty());
        QVERIFY(!filled);
        QCOMPARE(error, u"La ventana activa ya no es la capturada; no se rellenó nada."_s);
    }

    // The whole road without the editor: the hot key pressed through XTEST
    // reaches the callback, which captures the window in front and fills it.
    void hotKeyCapturesAndFillsTheFieldInFront()
    {
        VaultSession session({u"unix:path=/nonexistent"_s, u"unix:path=/nonexistent"_s});
        QLineEdit field;
        field.setEchoMode(QLineEdit::Password);
        focus(field);
        // Starts non-empty and is cleared only after a capture succeeded, so an empty error proves
        // that the callback ran that far. Whether the fill worked is shown by the field's text.
        QString error = u"not run"_s;
        session.hotKeyCallback = [&] {
            QJsonObject target;
            QJsonObject reply;
            if (run({{"op"_L1, "capture"_L1}}, target, error))
                run({{"op"_L1, "fill"_L1}, {"target"_L1, target}, {"password"_L1, "Secreta2024"_L1}}, reply, error);
            else
                return;
            error.clear();
        };
        QVERIFY(session.registerHotKey());
        QCOMPARE(QProcess::execute(u"xdotool"_s, {u"key"_s, u"ctrl+shift+F12"_s}), 0);
        QTRY_COMPARE(error, QString());
        QTRY_COMPARE(field.text(), u"Secreta2024"_s);
    }

    void withoutX11ItFailsClearly()
    {
        const QByteArray display = qgetenv("DISPLAY");
        // This process already has its X connection, so the change reaches only the helper started
        // next, which inherits the environment.
        qunsetenv("DISPLAY");
        QJsonObject reply;
        QString error;
        QVERIFY(!run({{"op"_L1, "capture"_L1}}, reply, error));
        qputenv("DISPLAY", display);
        QCOMPARE(error,
                 u"El relleno en aplicaciones necesita una sesión X11; en Wayland sin X11 no está disponible."_s);
    }
};

// The tests show widgets, so they need the full QApplication that this macro creates.
QTEST_MAIN(TestVaultAppsX11)
#include "tst_vaultapps_xvfb.moc"
