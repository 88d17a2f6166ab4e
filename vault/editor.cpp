#include "vault/editor.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

Editor::Editor(QString kind)
    : mainLayout(new QVBoxLayout(this))
    , ribbon(new QTabWidget(this))
    , kindName(std::move(kind))
{
    mainLayout->setContentsMargins(0, 0, 0, 0);
    mainLayout->setSpacing(0);
    ribbon->setObjectName(u"ribbon"_s);
    ribbon->setFixedHeight(130);
    mainLayout->addWidget(ribbon);
}

Editor::~Editor() = default;

QHBoxLayout *Editor::tab(const QString &title)
{
    auto *page = new QWidget;
    auto *row = new QHBoxLayout(page);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(10);

    auto *scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(page);
    ribbon->addTab(scroll, title);
    return row;
}

QPushButton *Editor::tool(QHBoxLayout *tabLayout, const QString &label, std::function<void()> action)
{
    auto *button = new QPushButton(label);
    button->setObjectName(u"zafrelaCommand"_s);
    button->setProperty("commandName", label);
    button->setMinimumHeight(40);
    tabLayout->addWidget(button);
    connect(button, &QPushButton::clicked, this, [this, action = std::move(action)] {
        Busy busy(this);
        if (action)
            action();
    });
    return button;
}

void Editor::touch()
{
    if (changed)
        changed();
}

void Editor::dispose()
{
    hide();
    if (busyDepth == 0)
        deleteLater();
    else
        disposeRequested = true;
}

Editor::Busy::Busy(Editor *editor)
    : editor(editor)
{
    ++editor->busyDepth;
}

Editor::Busy::~Busy()
{
    if (--editor->busyDepth == 0 && editor->disposeRequested)
        editor->deleteLater();
}
