// Costs of the vault editor with 10000 records: rebuilding the list, one
// search keystroke (with and without the list's layout pass that follows it)
// and unlocking through the engine at the default key-derivation cost.
#include "storage/bridge.h"
#include "vault/vaulteditor.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QListWidget>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

constexpr int Records = 10000;
const QString Password = u"caballo correcto batería grapa"_s;

struct Figure
{
    double median, worst;
};

Figure measure(int rounds, const std::function<void(int)> &work)
{
    std::vector<double> values;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        work(i);
        values.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.back()};
}

void print(const char *what, Figure figure)
{
    std::printf("%-58s median %9.3f ms   worst %9.3f ms\n", what, figure.median, figure.worst);
    std::fflush(stdout);
}

QJsonArray records()
{
    static const QStringList sites{u"banca"_s, u"correo"_s, u"tienda"_s, u"foro"_s, u"nube"_s, u"viajes"_s};
    QJsonArray entries;
    for (int i = 0; i < Records; ++i) {
        const QString site = sites.at(i % sites.size());
        entries.append(QJsonObject{
            {u"id"_s, QString::number(i)},
            {u"title"_s, u"Cuenta %1 de %2"_s.arg(i).arg(site)},
            {u"username"_s, u"usuario.%1@correo.example"_s.arg(i)},
            {u"password"_s, u"Xk2$-%1-pQ9!"_s.arg(i * 7919)},
            {u"url"_s, u"https://%1%2.example.com/entrar"_s.arg(site).arg(i % 97)},
            {u"notes"_s, u"Nota de la cuenta número %1."_s.arg(i)},
        });
    }
    return entries;
}

} // namespace

int main(int argc, char **argv)
{
    // Benchmarks measure the real key derivation, never the test shortcut.
    qunsetenv("ZAFRELA_TEST_KDF_COST");
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    QJsonObject reply;
    QString error;
    const QJsonObject request{
        {u"op"_s, u"native_encrypt"_s},
        {u"password"_s, Password},
        {u"document"_s, QJsonObject{{u"model"_s, u"kovra-vault-1"_s}, {u"entries"_s, records()}}},
    };
    if (!bridge(request, reply, error)) {
        std::fprintf(stderr, "engine: %s\n", qPrintable(error));
        return 1;
    }
    const QJsonObject container{{u"model"_s, u"kovra-vault-container-1"_s},
                                {u"vaultId"_s, u"0b0e5c1e-5d8c-4f7e-9a6b-2b1c3d4e5f60"_s},
                                {u"envelope"_s, reply.value(u"envelope"_s)}};

    VaultEditor editor;
    editor.resize(1200, 800);
    editor.show();
    if (!editor.restore(container, error)) {
        std::fprintf(stderr, "restore: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("records: %d\n", Records);

    print("unlock (engine, default cost)", measure(3, [&](int) {
              if (!editor.unlock(Password, error))
                  std::fprintf(stderr, "unlock: %s\n", qPrintable(error));
          }));
    if (!editor.isUnlocked())
        return 1;
    QCoreApplication::processEvents();

    print("refresh", measure(15, [&](int) { editor.refresh(); }));
    print("refresh and layout", measure(15, [&](int) {
              editor.refresh();
              QCoreApplication::processEvents();
          }));

    auto *search = editor.findChild<QLineEdit *>();
    auto *list = editor.findChild<QListWidget *>();
    // Typing a query, keystroke by keystroke, then deleting it again.
    const QString query = u"Banca42.EXAMPLE"_s;
    QStringList steps;
    for (qsizetype i = 1; i <= query.size(); ++i)
        steps << query.left(i);
    for (qsizetype i = query.size() - 1; i >= 0; --i)
        steps << query.left(i);
    print("search keystroke (filter)", measure(int(steps.size()), [&](int i) { search->setText(steps.at(i)); }));
    print("search keystroke (filter and layout)", measure(int(steps.size()), [&](int i) {
              search->setText(steps.at(i));
              QCoreApplication::processEvents();
          }));
    // The costliest flips: every row hidden, then every row shown.
    print("search flip all hidden / all shown (filter)", measure(10, [&](int i) {
              search->setText(i % 2 ? QString() : u"zzz"_s);
          }));
    QCoreApplication::processEvents();
    print("search flip all hidden / all shown (filter and layout)", measure(10, [&](int i) {
              search->setText(i % 2 ? QString() : u"zzz"_s);
              QCoreApplication::processEvents();
          }));
    int visible = 0;
    for (int i = 0; i < list->count(); ++i)
        visible += list->item(i)->isHidden() ? 0 : 1;
    std::printf("visible rows at the end: %d of %d\n", visible, list->count());
    editor.lock();
    return 0;
}
