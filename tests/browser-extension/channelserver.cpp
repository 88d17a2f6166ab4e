// The program's own browser channel server and peer check, with a request
// handler that answers a fill with the credential given on the command line.
// The end-to-end tests run it to see which process chains the check admits.
#include "browser/vaultbrowser.h"

#include <QCoreApplication>
#include <QJsonDocument>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 3) {
        std::fputs("browser_channel_server USER PASSWORD\n", stderr);
        return 2;
    }
    VaultBrowser::Server server;
    server.requestHandler = [&args](const QJsonObject &request) {
        // Only admitted connections get here: each one is reported.
        std::printf("%s\n", QJsonDocument(request).toJson(QJsonDocument::Compact).constData());
        std::fflush(stdout);
        if (request.value(QStringLiteral("op")).toString() != QStringLiteral("fill"))
            return VaultBrowser::refusal();
        return QJsonObject{
            {QStringLiteral("ok"), true}, {QStringLiteral("username"), args[1]}, {QStringLiteral("password"), args[2]}};
    };
    if (!server.listen()) {
        std::fputs("the channel does not listen\n", stderr);
        return 1;
    }
    std::puts("listo");
    std::fflush(stdout);
    return QCoreApplication::exec();
}
