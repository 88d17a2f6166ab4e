// Secrets left in memory: how many copies of a canary master password and
// of a canary record password the program's memory holds at each stage of
// a session (unlock, copy, edit form, lock, later), as UTF-8 and UTF-16.
//
// Three processes: this report (which alone knows the canaries in plain
// text and scans), a preparing child that writes the canary vault, and a
// driving child that runs the real window and editor, types the master
// password into the real dialog one key at a time, and stops at each stage
// while the report reads its whole memory through /proc/<pid>/mem. The
// canaries reach the driver only as key presses and through the engine.
//   bench_secrets    (under X: xvfb-run -a ./bench_secrets; else offscreen)
// ZAFRELA_SECRETS_ROUNDS sets the sessions per variant (3), and
// ZAFRELA_SECRETS_DETAIL=1 prints where every copy sits at every stage.
#include "app/zafrelawindow.h"
#include "platform/processinfo.h"
#include "platform/vaultmemory.h"
#include "storage/bridge.h"
#include "storage/vaultfile.h"
#include "vault/vaulteditor.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QInputDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QListView>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// The canaries are stored masked, so the program file holds no plain copy
// that a scan of the driver would count.
constexpr char Mask = 0x5a;

template<size_t N> consteval std::array<char, N - 1> masked(const char (&text)[N])
{
    std::array<char, N - 1> out{};
    for (size_t i = 0; i + 1 < N; ++i)
        out[i] = char(text[i] ^ Mask);
    return out;
}

constexpr auto MasterMasked = masked("MAESTRA-canario-7Qx9Zr2Lk");
constexpr auto RecordMasked = masked("REGISTRO-canario-Kp4Ww8Jm");

template<size_t N> QByteArray unmask(const std::array<char, N> &text)
{
    QByteArray out{qsizetype(N), Qt::Uninitialized};
    for (size_t i = 0; i < N; ++i)
        out[qsizetype(i)] = char(text[i] ^ Mask);
    return out;
}

// --- the preparing child ------------------------------------------------------------

int prepare(const QString &path)
{
    const QString master = QString::fromLatin1(unmask(MasterMasked));
    const QString secret = QString::fromLatin1(unmask(RecordMasked));
    QJsonArray records;
    records.append(QJsonObject{{u"title"_s, u"Banco"_s},
                               {u"username"_s, u"ana"_s},
                               {u"password"_s, secret},
                               {u"url"_s, u"https://banco.example"_s}});
    records.append(QJsonObject{
        {u"title"_s, u"Correo"_s}, {u"username"_s, u"ana@example.org"_s}, {u"password"_s, u"otra-clave-cualquiera"_s}});
    const QJsonObject request{{u"op"_s, u"native_encrypt"_s},
                              {u"password"_s, master},
                              {u"document"_s, QJsonObject{{u"model"_s, u"kovra-vault-1"_s}, {u"entries"_s, records}}}};
    QJsonObject reply;
    QString error;
    if (!bridge(request, reply, error)) {
        std::fprintf(stderr, "sealing failed: %s\n", qPrintable(error));
        return 1;
    }
    const QJsonObject container{{u"model"_s, u"kovra-vault-container-1"_s},
                                {u"vaultId"_s, u"0b0e5c1e-5d8c-4f7e-9a6b-2b1c3d4e5f60"_s},
                                {u"envelope"_s, reply.value(u"envelope"_s).toObject()}};
    if (!VaultFile::write(path, container, error)) {
        std::fprintf(stderr, "writing failed: %s\n", qPrintable(error));
        return 1;
    }
    return 0;
}

// --- the driving child ----------------------------------------------------------------

// Tells the report a stage is reached and waits until it has looked.
void stage(const char *name)
{
    std::printf("stage %s\n", name);
    std::fflush(stdout);
    char line[64];
    if (!std::fgets(line, sizeof line, stdin))
        std::_Exit(3);
}

QPushButton *command(VaultEditor *editor, const QString &name)
{
    const auto buttons = editor->findChildren<QPushButton *>();
    for (QPushButton *button : buttons)
        if (button->property("commandName").toString() == name)
            return button;
    return nullptr;
}

// Runs `act` on the next modal widget, from inside its own event loop.
void onNextModal(std::function<void(QWidget *)> act)
{
    auto *timer = new QTimer(qApp);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, act] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        timer->stop();
        timer->deleteLater();
        act(modal);
    });
    timer->start();
}

// Types the master password key by key: only one character at a time is
// ever unmasked here.
void typeMaster(QWidget *target)
{
    for (const char c : MasterMasked) {
        char plain = char(c ^ Mask);
        QTest::keyClick(target, plain);
        plain = 0;
    }
}

int drive(int argc, char **argv, const QString &path)
{
    // As the program does in main, unless the report asks to see without.
    if (!qEnvironmentVariableIsSet("ZAFRELA_SECRETS_KEEP_FREED"))
        VaultMemory::wipeFreedBlocks();
    // Not dumpable, as the program: only a reader with the right to trace
    // any process (root) still sees its memory.
    VaultMemory::protectProcess();
    QApplication app(argc, argv);
    ZafrelaWindow window(false);
    window.show();
    window.openPath(path);
    VaultEditor *editor = window.editor;
    if (!editor || editor->isUnlocked())
        return 4;
    QTest::qWait(200);
    stage("locked, before unlocking");

    onNextModal([](QWidget *modal) {
        auto *input = qobject_cast<QInputDialog *>(modal);
        QLineEdit *edit = input ? input->findChild<QLineEdit *>() : nullptr;
        if (!edit)
            std::_Exit(5);
        typeMaster(edit);
        stage("master password typed in the dialog");
        QTest::keyClick(edit, Qt::Key_Return);
    });
    command(editor, u"Crear o desbloquear"_s)->click();
    if (!editor->isUnlocked())
        return 6;
    QTest::qWait(200);
    stage("unlocked");

    auto *list = editor->findChild<QListView *>(u"vaultCredentials"_s);
    list->setCurrentIndex(list->model()->index(0, 0));
    command(editor, u"Copiar contraseña"_s)->click();
    QTest::qWait(200);
    stage("record password copied");

    onNextModal([](QWidget *modal) {
        stage("record open in the credential form");
        if (auto *dialog = qobject_cast<QDialog *>(modal))
            dialog->reject();
    });
    command(editor, u"Editar credencial"_s)->click();
    QTest::qWait(200);
    stage("credential form cancelled");

    command(editor, u"Bloquear"_s)->click();
    if (editor->isUnlocked())
        return 7;
    stage("locked");
    QTest::qWait(3000);
    stage("locked, 3 s later");
    return 0;
}

// --- the report -----------------------------------------------------------------------

struct Needle
{
    QString label;
    QByteArray bytes;
};

struct Hit
{
    QString needle;
    QString region;
    QByteArray context;
};

QString regionName(const QByteArray &path, quint64 start, quint64 heapStart)
{
    if (path.isEmpty())
        return start >= heapStart ? u"anonymous"_s : u"anonymous (low)"_s;
    if (path.startsWith('['))
        return QString::fromLatin1(path);
    return QString::fromLocal8Bit(path).section(u'/', -1);
}

// Every readable mapping of pid, searched for every needle.
std::vector<Hit> scan(qint64 pid, const std::vector<Needle> &needles)
{
    std::vector<Hit> hits;
    QFile maps(u"/proc/%1/maps"_s.arg(pid));
    if (!maps.open(QIODevice::ReadOnly))
        return hits;
    const int mem = ::open(qPrintable(u"/proc/%1/mem"_s.arg(pid)), O_RDONLY);
    if (mem < 0)
        return hits;
    const QList<QByteArray> lines = maps.readAll().split('\n');
    quint64 heapStart = 0;
    for (const QByteArray &line : lines)
        if (line.endsWith("[heap]"))
            heapStart = line.left(line.indexOf('-')).toULongLong(nullptr, 16);
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 5 || !fields.at(1).startsWith('r'))
            continue;
        const QByteArray path = fields.size() > 5 ? fields.at(5) : QByteArray();
        if (path == "[vvar]" || path == "[vsyscall]")
            continue;
        const QList<QByteArray> range = fields.at(0).split('-');
        const quint64 start = range.at(0).toULongLong(nullptr, 16);
        const quint64 end = range.at(1).toULongLong(nullptr, 16);
        QByteArray region(qsizetype(end - start), Qt::Uninitialized);
        const ssize_t got = pread(mem, region.data(), size_t(region.size()), off_t(start));
        if (got <= 0)
            continue;
        region.truncate(got);
        for (const Needle &needle : needles) {
            for (qsizetype at = region.indexOf(needle.bytes); at >= 0; at = region.indexOf(needle.bytes, at + 1)) {
                const qsizetype from = qMax<qsizetype>(0, at - 48);
                hits.push_back({needle.label, regionName(path, start, heapStart),
                                region.mid(from, at - from + needle.bytes.size() + 24)});
            }
        }
    }
    ::close(mem);
    return hits;
}

QString printable(const QByteArray &bytes, bool wide)
{
    QString out;
    if (wide) {
        // Decode as UTF-16 at both alignments and keep the one with more text.
        for (int shift = 0; shift < 2; ++shift) {
            QString text;
            for (qsizetype i = shift; i + 1 < bytes.size(); i += 2) {
                const QChar c(ushort(uchar(bytes[i]) | (uchar(bytes[i + 1]) << 8)));
                text += c.isPrint() && c.unicode() < 0x2000 ? c : u'.';
            }
            if (text.count(u'.') < out.count(u'.') || out.isEmpty())
                out = text;
        }
        return out;
    }
    for (const char c : bytes)
        out += (c >= 0x20 && c < 0x7f) ? QLatin1Char(c) : QLatin1Char('.');
    return out;
}

int childProcesses(qint64 pid)
{
    return int(VaultProcessInfo::children(pid).size());
}

struct Stage
{
    QString name;
    std::map<QString, int> counts;
    int engines = 0;
    std::vector<Hit> hits;
};

// One driven session: the counts at each stage.
std::vector<Stage> session(const QProcessEnvironment &environment, const QString &vault,
                           const std::vector<Needle> &needles, int &exitCode)
{
    std::vector<Stage> stages;
    QProcess driver;
    driver.setProcessEnvironment(environment);
    driver.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    driver.start(QCoreApplication::applicationFilePath(), {u"--drive"_s, vault});
    exitCode = -1;
    if (!driver.waitForStarted(10000))
        return stages;
    while (driver.state() == QProcess::Running) {
        if (!driver.canReadLine() && !driver.waitForReadyRead(120000))
            break;
        while (driver.canReadLine()) {
            const QString line = QString::fromUtf8(driver.readLine()).trimmed();
            if (!line.startsWith(u"stage "_s))
                continue;
            Stage stage{line.mid(6), {}, childProcesses(driver.processId()), scan(driver.processId(), needles)};
            for (const Hit &hit : stage.hits)
                ++stage.counts[hit.needle];
            stages.push_back(std::move(stage));
            driver.write("go\n");
            driver.waitForBytesWritten(1000);
        }
    }
    driver.waitForFinished(30000);
    exitCode = driver.exitStatus() == QProcess::NormalExit ? driver.exitCode() : -1;
    return stages;
}

void printHits(const std::vector<Hit> &hits)
{
    for (const Hit &hit : hits)
        std::printf("      %-14s %-16s %s\n", qPrintable(hit.needle), qPrintable(hit.region),
                    qPrintable(printable(hit.context, hit.needle.endsWith(u"16"_s))));
}

int report(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    for (const char *folder : {"home", "config", "data", "cache", "runtime"})
        QDir(dir.path()).mkdir(QString::fromLatin1(folder));
    QFile::setPermissions(dir.filePath(u"runtime"_s), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"HOME"_s, dir.filePath(u"home"_s));
    environment.insert(u"XDG_CONFIG_HOME"_s, dir.filePath(u"config"_s));
    environment.insert(u"XDG_DATA_HOME"_s, dir.filePath(u"data"_s));
    environment.insert(u"XDG_CACHE_HOME"_s, dir.filePath(u"cache"_s));
    environment.insert(u"XDG_RUNTIME_DIR"_s, dir.filePath(u"runtime"_s));
    environment.remove(u"DBUS_SESSION_BUS_ADDRESS"_s);
    environment.remove(u"GLIBC_TUNABLES"_s);
    const bool x11 = !qEnvironmentVariableIsEmpty("DISPLAY");
    environment.insert(u"QT_QPA_PLATFORM"_s, x11 ? u"xcb"_s : u"offscreen"_s);

    const QString vault = dir.filePath(u"canario.kovault"_s);
    QProcess preparing;
    preparing.setProcessEnvironment(environment);
    preparing.start(QCoreApplication::applicationFilePath(), {u"--prepare"_s, vault});
    if (!preparing.waitForFinished(120000) || preparing.exitCode() != 0) {
        std::printf("could not prepare the canary vault\n");
        return 1;
    }

    const QByteArray master = unmask(MasterMasked);
    const QByteArray record = unmask(RecordMasked);
    const auto utf16 = [](const QByteArray &ascii) {
        const QString text = QString::fromLatin1(ascii);
        return QByteArray(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
    };
    const std::vector<Needle> needles{{u"master UTF-8"_s, master},
                                      {u"master UTF-16"_s, utf16(master)},
                                      {u"record UTF-8"_s, record},
                                      {u"record UTF-16"_s, utf16(record)}};
    const bool detail = qEnvironmentVariableIsSet("ZAFRELA_SECRETS_DETAIL");
    const int asked = qEnvironmentVariableIntValue("ZAFRELA_SECRETS_ROUNDS");
    const int rounds = asked > 0 ? asked : 3;

    std::printf("Copies of a canary master password (m) and record password (r) in the program's memory, %s,\n"
                "%d sessions each; a range is the fewest and most seen. \"engines\": engine processes alive.\n",
                x11 ? "under X11" : "offscreen", rounds);
    int status = 0;
    // The program has glibc overwrite freed heap blocks; the second run
    // leaves them as they are, which shows how many copies are only freed memory.
    const std::pair<const char *, bool> variants[] = {
        {"as built (freed blocks overwritten)", false},
        {"freed blocks kept as they are", true},
    };
    for (const auto &[title, keepFreed] : variants) {
        QProcessEnvironment env = environment;
        if (keepFreed)
            env.insert(u"ZAFRELA_SECRETS_KEEP_FREED"_s, u"1"_s);
        std::vector<std::vector<Stage>> all;
        for (int round = 0; round < rounds; ++round) {
            int exitCode = 0;
            all.push_back(session(env, vault, needles, exitCode));
            if (exitCode != 0) {
                std::printf("driver ended with %d\n", exitCode);
                status = 1;
            }
        }
        std::printf("\n%s\n%-38s %9s %9s %9s %9s %8s\n", title, "stage", "m UTF-8", "m UTF-16", "r UTF-8", "r UTF-16",
                    "engines");
        for (size_t i = 0; i < all.front().size(); ++i) {
            std::printf("%-38s", qPrintable(all.front()[i].name));
            for (const Needle &needle : needles) {
                int low = INT_MAX, high = 0;
                for (const auto &stages : all) {
                    int n = 0;
                    if (i < stages.size() && stages[i].counts.count(needle.label))
                        n = stages[i].counts.at(needle.label);
                    low = qMin(low, n);
                    high = qMax(high, n);
                }
                const QString cell = low == high ? QString::number(low) : u"%1-%2"_s.arg(low).arg(high);
                std::printf(" %9s", qPrintable(cell));
            }
            int engines = 0;
            for (const auto &stages : all)
                engines = qMax(engines, i < stages.size() ? stages[i].engines : 0);
            std::printf(" %8d\n", engines);
            if (detail)
                printHits(all.front()[i].hits);
        }
        if (!detail) {
            // Where the copies sit once locked, in the session that kept the most.
            const auto worst = std::max_element(all.begin(), all.end(), [](const auto &a, const auto &b) {
                return a.back().hits.size() < b.back().hits.size();
            });
            if (!worst->back().hits.empty()) {
                std::printf("  left at \"%s\" (48 bytes before each copy, 24 after):\n",
                            qPrintable(worst->back().name));
                printHits(worst->back().hits);
            }
        }
    }
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--prepare") == 0) {
        QCoreApplication app(argc, argv);
        return prepare(QString::fromLocal8Bit(argv[2]));
    }
    if (argc == 3 && std::strcmp(argv[1], "--drive") == 0)
        return drive(argc, argv, QString::fromLocal8Bit(argv[2]));
    return report(argc, argv);
}
