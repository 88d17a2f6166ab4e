// A program that runs one engine command through the bridge and waits for
// it: the parent that the engine-death test kills.
#include "storage/bridge.h"

#include <QCoreApplication>
#include <QJsonObject>

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QJsonObject reply;
    QString error;
    return bridge(QJsonObject{{QStringLiteral("op"), QStringLiteral("vault_totp")}}, reply, error) ? 0 : 1;
}
