#pragma once

#include <QProcess>
#include <QString>

// A private D-Bus daemon for one test: started on construction, ended with
// the object. address() is empty when no daemon could start.
class PrivateBus
{
public:
    PrivateBus();
    ~PrivateBus();
    QString address() const { return m_address; }

private:
    QProcess m_daemon;
    QString m_address;
};

// Starts a helper that prints "ready" once it serves; false if it did not.
bool startReady(QProcess &process, const QString &program, const QStringList &arguments);
