/*
 * Shows the main window under a scale factor of 1.5 and checks that its frame and its minimum size
 * fit the available screen. main() is written out by hand because the factor has to be in the
 * environment before QApplication is created.
 */
#include "app/vaultshell.h"
#include "app/zafrelawindow.h"

#include <QApplication>
#include <QScreen>
#include <QTest>

// At 1.5 times the scale the screen has less room than the window's usual
// size: the first size must still fit it.
class TestScale : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void firstSizeFitsTheScreen()
    {
        QCOMPARE(qgetenv("QT_SCALE_FACTOR"), QByteArray("1.5"));
        ZafrelaWindow window(false);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QRect room = window.screen()->availableGeometry();
        // Guards the test itself: on a roomier screen a window of 1160x800 could fit unadjusted. A
        // 1280x800 screen leaves about 853x533 at this scale.
        QVERIFY2(room.width() < 1160 || room.height() < 800, "the screen must be the smaller one");
        QVERIFY2(window.frameGeometry().width() <= room.width() && window.frameGeometry().height() <= room.height(),
                 qPrintable(u"%1x%2 in %3x%4"_qs.arg(window.frameGeometry().width())
                                .arg(window.frameGeometry().height())
                                .arg(room.width())
                                .arg(room.height())));
        QVERIFY(window.minimumWidth() <= room.width() && window.minimumHeight() <= room.height());
        window.quitRequested = true;
        window.close();
    }
};

int main(int argc, char **argv)
{
    qputenv("QT_SCALE_FACTOR", "1.5");
    QApplication application(argc, argv);
    VaultShell::setIdentity();
    TestScale test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_scale_xvfb.moc"
