#include "vault/vaultforeground.h"

#include <QCoreApplication>
#include <QDialog>
#include <QEvent>
#include <QWindow>

namespace VaultForeground {

namespace {

// Long enough for a window manager's round trip, short enough not to be
// felt when it never answers.
constexpr int HandBackMs = 1500;

// Asks for the dialog to become active once the window manager has shown
// it: before, a request names a window it does not manage yet.
class Bringer : public QObject
{
public:
    explicit Bringer(QWindow *window)
        : QObject(window)
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *window = qobject_cast<QWindow *>(watched);
        if (event->type() == QEvent::Expose && window && window->isExposed()) {
            window->removeEventFilter(this);
            desktop().request(window->winId());
        }
        return QObject::eventFilter(watched, event);
    }
};

// Parented for the editor's look and lifetime, yet no transient of its
// window: a window manager raises, restores or hides a transient's parent
// together with it. Done at the first show, when the native window exists
// and is not mapped yet; asking for it earlier with winId() would make
// every widget of the editor native, each a window of its own.
class Untransient : public QObject
{
public:
    explicit Untransient(QWidget *dialog)
        : QObject(dialog)
    {
        dialog->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *dialog = qobject_cast<QWidget *>(watched);
        if (event->type() == QEvent::Show && dialog) {
            dialog->removeEventFilter(this);
            if (QWindow *window = dialog->windowHandle()) {
                window->setTransientParent(nullptr);
                new Bringer(window);
            }
            deleteLater();
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

VaultWindowFocus::Desktop &desktop()
{
    static const std::unique_ptr<VaultWindowFocus::Desktop> shared = VaultWindowFocus::system();
    return *shared;
}

VaultWindowFocus::Window asking()
{
    const VaultWindowFocus::Window window = desktop().active();
    if (window == 0 || desktop().owner(window) == QCoreApplication::applicationPid())
        return 0;
    return window;
}

int exec(QDialog &dialog, VaultWindowFocus::Window asking)
{
    dialog.setWindowFlag(Qt::WindowStaysOnTopHint);
    new Untransient(&dialog);
    const int result = dialog.exec();
    if (asking != 0)
        handBack(asking);
    return result;
}

bool handBack(VaultWindowFocus::Window window)
{
    return VaultWindowFocus::handBack(desktop(), window, QCoreApplication::applicationPid(), HandBackMs);
}

} // namespace VaultForeground
