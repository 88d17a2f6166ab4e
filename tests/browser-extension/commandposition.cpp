// Prints where a ribbon command's button lies in the program's window, laid
// out here as the program lays out its own, so that the end-to-end tests can
// press it with xdotool in the real window.
#include "app/zafrelawindow.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>

#include <cstdio>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 2) {
        std::fputs("browser_command_position COMMAND\n", stderr);
        return 2;
    }
    ZafrelaWindow layout(false);
    layout.show();
    if (!QTest::qWaitForWindowExposed(&layout))
        return 1;
    const auto buttons = layout.findChildren<QPushButton *>();
    for (QPushButton *button : buttons) {
        if (button->property("commandName").toString() == args[1] && button->isVisible()) {
            const QPoint center = button->mapTo(&layout, button->rect().center());
            std::printf("%d %d\n", center.x(), center.y());
            return 0;
        }
    }
    return 1;
}
