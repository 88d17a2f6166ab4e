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

    QString kind() const { return kindName; }

    std::function<void()> changed;

protected:
    QVBoxLayout *mainLayout;
    QTabWidget *ribbon;

private:
    QString kindName;
};
