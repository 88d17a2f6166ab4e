/*
 * Lets a test answer modal dialogs and run the event loop under a time limit. A dialog's exec()
 * blocks the code that opened it, so the answers come from 10 ms timers owned by the application,
 * which keep firing inside the dialog's own loop.
 */
#include "testsupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <memory>

namespace TestSupport {

void onNextModal(std::function<void(QWidget *)> act, int timeoutMs)
{
    auto *timer = new QTimer(qApp);
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, clock, act = std::move(act), timeoutMs] {
        QWidget *modal = QApplication::activeModalWidget();
        if (modal && modal->isVisible()) {
            // Stopped before act runs, since act may spin an event loop in which another tick
            // would hand over a second dialog.
            timer->stop();
            timer->deleteLater();
            act(modal);
            return;
        }
        if (clock->elapsed() > timeoutMs) {
            timer->stop();
            timer->deleteLater();
            qWarning("TestSupport::onNextModal: no modal dialog appeared");
        }
    });
    timer->start();
}

std::function<void()> onEveryModal(std::function<void(QWidget *, int index)> act)
{
    auto *timer = new QTimer(qApp);
    // A QPointer turns null when the dialog is destroyed, so a later dialog at the same address
    // still counts as new.
    auto seen = std::make_shared<QPointer<QWidget>>();
    auto count = std::make_shared<int>(0);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [seen, count, act = std::move(act)] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible() || modal == seen->data())
            return;
        *seen = modal;
        // The dialog is noted as seen before this call, so ticks during act skip it; the first
        // dialog gets index 0.
        act(modal, (*count)++);
    });
    timer->start();
    // The timer may already be gone with the application when the returned function is called.
    QPointer<QTimer> guard(timer);
    return [guard] {
        if (guard)
            guard->deleteLater();
    };
}

void acceptInput(QWidget *dialog, const QString &text)
{
    if (auto *edit = dialog->findChild<QLineEdit *>())
        edit->setText(text);
    if (auto *box = qobject_cast<QDialog *>(dialog))
        box->accept();
}

void pressButton(QWidget *messageBox, int standardButton)
{
    auto *box = qobject_cast<QMessageBox *>(messageBox);
    if (!box)
        return;
    if (QAbstractButton *button = box->button(QMessageBox::StandardButton(standardButton)))
        button->click();
}

QString messageText(QWidget *messageBox)
{
    auto *box = qobject_cast<QMessageBox *>(messageBox);
    return box ? box->text() : QString();
}

int runUntilQuit(const std::function<void()> &act)
{
    // A quit before exec() has no effect, so act waits for the loop's first turn.
    QTimer::singleShot(0, qApp, act);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, qApp, [] { QCoreApplication::exit(99); });
    guard.start(20000);
    const int code = QApplication::exec();
    // A quit posted by the last window closing would end the next loop.
    QCoreApplication::removePostedEvents(qApp, QEvent::Quit);
    return code;
}

int visibleTopLevels()
{
    int visible = 0;
    const auto widgets = QApplication::topLevelWidgets();
    for (QWidget *widget : widgets)
        visible += widget->isVisible() ? 1 : 0;
    return visible;
}

} // namespace TestSupport
