#pragma once

#include <QJsonObject>
#include <QString>
#include <QWidget>

#include <functional>

class QHBoxLayout;
class QPushButton;
class QTabWidget;
class QVBoxLayout;

// A document editor: a ribbon of tabbed command buttons on top, the
// subclass's widgets below, and a change notification for the window.
class Editor : public QWidget
{
public:
    explicit Editor(QString kind);
    ~Editor() override;

    virtual QJsonObject content() = 0;
    virtual bool restore(const QJsonObject &document, QString &error) = 0;
    virtual QString statistics() const = 0;
    virtual void pdf(const QString &path, QString &error) = 0;

    QHBoxLayout *tab(const QString &title);
    QPushButton *tool(QHBoxLayout *tabLayout, const QString &label, std::function<void()> action);
    void touch();

    // Takes the place of `delete`: an editor inside one of its own nested
    // event loops (an engine run, a dialog) goes once that loop returned.
    void dispose();

    QString kind() const { return kindName; }

    std::function<void()> changed;

    // Marks code that may run a nested event loop and then use the editor.
    class Busy
    {
    public:
        explicit Busy(Editor *editor);
        ~Busy();
        Busy(const Busy &) = delete;
        Busy &operator=(const Busy &) = delete;

    private:
        Editor *editor;
    };

protected:
    QVBoxLayout *mainLayout;
    QTabWidget *ribbon;

private:
    QString kindName;
    int busyDepth = 0;
    bool disposeRequested = false;
};
