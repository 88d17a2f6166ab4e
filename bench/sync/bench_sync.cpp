// Costs of phone sync: the merge of 10000 against 10000 records with 1 % changed
// on each side (goal: under 50 ms), and a cycle in which nothing changed against
// a loopback relay (goal: no engine process, under 5 ms besides the round trip).
#include "sync/syncfixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkReply>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace Qt::StringLiterals;
using namespace SyncFixture;

namespace {

constexpr int Records = 10000;

struct Figure
{
    double median, best;
};

Figure measure(int rounds, const std::function<void()> &work)
{
    std::vector<double> values;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        work();
        values.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front()};
}

void print(const char *what, Figure figure)
{
    std::printf("%-58s median %9.3f ms   best %9.3f ms\n", what, figure.median, figure.best);
    std::fflush(stdout);
}

QJsonArray records()
{
    QJsonArray entries;
    for (int i = 0; i < Records; ++i)
        entries.append(QJsonObject{{u"id"_s, VaultDocument::newId()},
                                   {u"title"_s, u"Cuenta %1"_s.arg(i)},
                                   {u"username"_s, u"usuario.%1@correo.example"_s.arg(i)},
                                   {u"password"_s, u"Xk2$-%1-pQ9!"_s.arg(i * 7919)},
                                   {u"url"_s, u"https://sitio%1.example"_s.arg(i % 500)},
                                   {u"notes"_s, QString()},
                                   {u"totp"_s, QString()}});
    return entries;
}

// 1 % of the records changed: edits, deletions and additions; `offset`
// picks which, so that the two sides overlap on a few (conflicts).
QJsonArray changed(const QJsonArray &base, int offset, const QString &mark)
{
    QJsonArray side = base;
    for (int i = 0; i < Records / 100; ++i) {
        const int at = (offset + i * 97) % int(side.size());
        if (i % 4 == 3) {
            side.removeAt(at);
        } else if (i % 4 == 2) {
            side.append(QJsonObject{{u"id"_s, VaultDocument::newId()}, {u"title"_s, mark + QString::number(i)}});
        } else {
            QJsonObject entry = side.at(at).toObject();
            entry.insert(u"password"_s, mark + QString::number(i));
            side.replace(at, entry);
        }
    }
    return side;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(u"Brandolix"_s);
    QCoreApplication::setApplicationName(u"Zafrela"_s);

    const QJsonArray base = records();
    const QJsonArray local = changed(base, 0, u"aquí "_s);
    const QJsonArray remote = changed(base, 4850, u"móvil "_s);
    qsizetype size = 0;
    print("merge 10000 / 10000, 1 % changed on each side",
          measure(21, [&] { size = VaultMobile::merge(base, local, remote).size(); }));
    std::printf("%-58s %lld records\n", "  merged", static_cast<long long>(size));

    QTemporaryDir certificates;
    if (!makeCertificates(certificates.path())) {
        std::fprintf(stderr, "no test certificates\n");
        return 1;
    }
    Relay relay(certificates.path());
    EngineCounter engine;
    Side pc;
    if (!relay.running() || !pc.seal(base)) {
        std::fprintf(stderr, "no relay or no engine\n");
        return 1;
    }
    pc.connect(relay.address());
    if (!pc.cycle() || !pc.cycle()) {
        std::fprintf(stderr, "first cycles failed\n");
        return 1;
    }
    const int runs = engine.runs();
    // Timed from sync() to the status line, in an event loop that wakes
    // for the reply and nothing else.
    QEventLoop ended;
    QString status;
    pc.client->reportStatus = [&](const QString &text) {
        status = text;
        ended.quit();
    };
    const Figure cycle = measure(21, [&] {
        pc.client->sync();
        ended.exec();
    });

    // The same GET with nothing done with its answer: the round trip alone.
    QNetworkAccessManager network;
    const Figure trip = measure(21, [&] {
        QNetworkReply *reply = network.get(pc.client->request());
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        reply->readAll();
        reply->deleteLater();
    });
    print("quiet cycle, 10000 records, unlocked", cycle);
    print("  loopback GET of the same container", trip);
    std::printf("%-58s %9.3f ms\n", "  cycle besides the round trip (medians)", cycle.median - trip.median);
    std::printf("%-58s %d\n", "  engine processes in the quiet cycles", engine.runs() - runs);
    std::printf("%-58s %s\n", "  status", qPrintable(status));
    return 0;
}
