// The computer's side of the phone's end-to-end test: the desktop's own sync
// client (VaultMobile::Client) and the sync tests' stand-in for the editor,
// steered by the test over standard input, one JSON command per line, one
// compact JSON answer per line on standard output:
// {"op":"start","server":URL,"code":CODE,"certificate":PEM-FILE,"entries":[..]}
//   seals the entries and links the vault to the relay (whose certificate
//   only this process trusts);
// {"op":"edit","entries":[..]} seals a new list, as the editor saves;
// {"op":"cycle"} runs one whole sync cycle;
// {"op":"lock"}, {"op":"unlock"}.
// Every answer is {"ok", "status", "label", "entries", "container"}: the
// outcome, the client's last status line, the editor's own status label and
// the side's state afterwards.
#include "sync/syncfixture.h"

#include <QCoreApplication>
#include <QSslConfiguration>

#include <cstdio>
#include <iostream>
#include <string>

using namespace Qt::StringLiterals;
using namespace SyncFixture;

namespace {

bool trust(const QString &certificate)
{
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(certificate);
    if (certificates.isEmpty())
        return false;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(certificates);
    QSslConfiguration::setDefaultConfiguration(tls);
    return true;
}

bool run(Side &side, const QJsonObject &command)
{
    const QString op = command.value("op"_L1).toString();
    if (op == "start"_L1) {
        if (side.client || !trust(command.value("certificate"_L1).toString())
            || !side.seal(command.value("entries"_L1).toArray()))
            return false;
        side.connect(command.value("server"_L1).toString(), command.value("code"_L1).toString());
        return true;
    }
    if (!side.client)
        return false;
    if (op == "edit"_L1)
        return side.unlocked() && side.seal(command.value("entries"_L1).toArray());
    if (op == "cycle"_L1)
        return side.cycle();
    if (op == "lock"_L1) {
        side.lock();
        return true;
    }
    if (op == "unlock"_L1)
        return side.unlock();
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setOrganizationName(u"Brandolix"_s);
    QCoreApplication::setApplicationName(u"Zafrela"_s);
    Side side;
    std::string line;
    while (std::getline(std::cin, line)) {
        const QJsonObject command = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        const bool ok = run(side, command);
        const QJsonObject answer{{"ok"_L1, ok},
                                 {"status"_L1, side.lastStatus()},
                                 {"label"_L1, side.label},
                                 {"entries"_L1, side.entries},
                                 {"container"_L1, side.content()}};
        const QByteArray text = QJsonDocument(answer).toJson(QJsonDocument::Compact);
        std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    return 0;
}
