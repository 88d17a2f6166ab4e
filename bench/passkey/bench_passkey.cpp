// The engine's passkey commands, each one engine run through the bridge as
// the program makes it, beside the bare cost of starting the tools engine.
// Goal: create and get under 150 ms median.
#include "bench/benchtiming.h"
#include "storage/bridge.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace Qt::StringLiterals;

using namespace BenchTiming;

namespace {

// An odd number of rounds, so the median is the middle sample.
constexpr int rounds = 21;
const QString origin = u"https://cuentas.ejemplo.es"_s;

// Milliseconds of one bridge call; `ok` says whether the engine agreed.
double timed(const QJsonObject &request, QJsonObject &reply, bool expectOk)
{
    QElapsedTimer timer;
    timer.start();
    QString error;
    const bool ok = bridge(request, reply, error);
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    // A mismatch is only reported; the time is returned and counted all the same. An op that
    // should be refused but succeeds is reported too, with whatever error text there is.
    if (ok != expectOk)
        std::fprintf(stderr, "%s: unexpected result: %s\n", qPrintable(request.value("op"_L1).toString()),
                     qPrintable(error));
    return ms;
}

// times must not be empty, because the result of min_element is dereferenced at once. The
// difference is taken between medians: 120 ms against a base of 80 ms prints +40.0 ms.
void report(const char *what, const std::vector<double> &times, double base)
{
    const auto best = *std::min_element(times.begin(), times.end());
    std::printf("%-40s median %6.1f ms  best %6.1f ms  (%+.1f ms over a bare start)\n", what, median(times), best,
                median(times) - base);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Runs before the first bridge call, so a value left in the shell cannot influence the figures
    // or be inherited by the engine.
    qunsetenv("ZAFRELA_TEST_PYTHON");

    const QJsonObject creation{
        {"rp"_L1, QJsonObject{{"name"_L1, "Ejemplo"_L1}, {"id"_L1, "ejemplo.es"_L1}}},
        {"user"_L1, QJsonObject{{"id"_L1, "dXN1YXJpby0x"_L1}, {"name"_L1, "ana"_L1}, {"displayName"_L1, "Ana"_L1}}},
        {"challenge"_L1, "Y2hhbGxlbmdlLWRlLXBydWViYS0zMg"_L1},
        {"pubKeyCredParams"_L1, QJsonArray{QJsonObject{{"type"_L1, "public-key"_L1}, {"alg"_L1, -7}}}},
        {"authenticatorSelection"_L1, QJsonObject{{"residentKey"_L1, "required"_L1}}},
    };
    // The rpId is the same as the rp id used at creation, and it is a parent domain of the
    // origin's host, which WebAuthn allows.
    const QJsonObject signIn{{"challenge"_L1, "b3RybyBkZXNhZsOtbyBkZSBwcnVlYmE"_L1}, {"rpId"_L1, "ejemplo.es"_L1}};

    std::vector<double> bare, validate, create, get;
    // The four commands take turns, so a change in machine load affects the base and the commands
    // alike.
    for (int round = 0; round < rounds; ++round) {
        QJsonObject reply;
        // An op the engine does not know: start, frame and reply, no command work.
        bare.push_back(timed({{"op"_L1, "vault_passkey_bench"_L1}}, reply, false));
        validate.push_back(timed({{"op"_L1, "vault_passkey_validate"_L1},
                                  {"origin"_L1, origin},
                                  {"options"_L1, creation},
                                  {"create"_L1, true}},
                                 reply, true));
        create.push_back(timed({{"op"_L1, "vault_passkey_create"_L1}, {"origin"_L1, origin}, {"options"_L1, creation}},
                               reply, true));
        // Get signs in with the passkey that create has just made, so create must come first, and
        // the entry is taken out before get overwrites reply. If create failed, entry is an empty
        // object.
        const QJsonObject entry = reply.value("entry"_L1).toObject();
        get.push_back(timed(
            {{"op"_L1, "vault_passkey_get"_L1}, {"origin"_L1, origin}, {"options"_L1, signIn}, {"entry"_L1, entry}},
            reply, true));
    }
    const double base = median(bare);
    std::printf("%-40s median %6.1f ms  best %6.1f ms\n", "bare tools engine start", base,
                *std::min_element(bare.begin(), bare.end()));
    report("vault_passkey_validate", validate, base);
    report("vault_passkey_create (goal < 150 ms)", create, base);
    report("vault_passkey_get (goal < 150 ms)", get, base);
    // The exit status lets a script check the goal: it is 0 only when both medians are strictly
    // under 150 ms. The validate figure is printed but does not count.
    return median(create) < 150 && median(get) < 150 ? 0 : 1;
}
