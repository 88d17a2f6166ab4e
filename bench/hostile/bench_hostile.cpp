// Peak memory and time of refusing hostile input: each vault file is read,
// each envelope opened and each export imported by the engine, in a fresh
// process, so its peak resident size is that one case's. One line per case.
//   bench_hostile                 all cases
//   bench_hostile imports         the import cases only
//   bench_hostile --make I F      (child) writes file case I to F
//   bench_hostile --read F        (child) VaultFile::read of F
//   bench_hostile --request I F   (child) writes the decrypt request of envelope case I to F
//   bench_hostile --open F        (child) bridge with the request in F
//   bench_hostile --export I F    (child) writes export case I to F
//   bench_hostile --import F      (child) bridge "vault_import" of F, with the engine's ceilings
#include "support/hostilevault.h"

#include "storage/bridge.h"
#include "storage/vaultfile.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <functional>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

using namespace Qt::StringLiterals;

// Handed to posix_spawn, so each child runs with this process's environment.
extern char **environ;

namespace {

constexpr qint64 MiB = 1 << 20;
const QString Password = u"caballo correcto batería grapa"_s;

// The peak resident size of this process since it was started (VmHWM).
// getrusage's ru_maxrss would not do: a spawned child inherits the peak of
// the process that spawned it.
double ownPeakMiB()
{
    // A line such as "VmHWM:   12345 kB" loses its six-character label, is trimmed and split at
    // the space, and 12345 / 1024 gives 12.1 MiB. A result of -1 means the figure could not be
    // read.
    QFile status(u"/proc/self/status"_s);
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return -1;
}

// Puts random bytes in place of the ciphertext of a sound container, so compression gains little
// beyond undoing base64. The encoding grows the data by a third: 72 MiB of bytes become 96 MiB of
// text. The fill works in 4-byte words, so cipherBytes must be a multiple of 4 or the last bytes
// stay uninitialised.
QJsonObject bigContainer(qsizetype cipherBytes)
{
    QByteArray cipher(cipherBytes, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(cipher.data()), cipher.size() / 4);
    QJsonObject content = HostileVault::container();
    QJsonObject envelope = content.value(u"envelope"_s).toObject();
    envelope.insert(u"ciphertext"_s, QString::fromLatin1(cipher.toBase64()));
    // toObject returned a copy, so the changed envelope has to be put back into the container.
    content.insert(u"envelope"_s, envelope);
    return content;
}

// A case travels between processes as its index in the list: the parent prints the name, and a
// child running the same executable looks up the same index and calls make. make returns false
// when the file could not be written.
struct FileCase
{
    const char *name;
    std::function<bool(const QString &)> make;
};

// The list is built on the first call and holds only names and functions. The large buffers come
// into being when make runs, which happens in the --make child and so leaves the parent small.
const std::vector<FileCase> &fileCases()
{
    using namespace HostileVault;
    static const auto plain = [](const QString &p, const QByteArray &json) { return store(p, file(json)); };
    static const std::vector<FileCase> cases{
        {"small sound vault", [](const QString &p) { return plain(p, outerJson(container())); }},
        {"sound vault, 72 MiB of ciphertext",
         [](const QString &p) {
             QString error;
             return VaultFile::write(p, bigContainer(72 * MiB), error);
         }},
        {"316-byte file claiming N = 128 MiB",
         [](const QString &p) {
             Header fields;
             fields.length = MaxJson;
             const QByteArray json = outerJson(container());
             // qCompress puts a 4-byte length before the zlib stream and mid(4) drops it, so the
             // only length the file states is the header's. That one claims MaxJson while the
             // stream holds just the small container.
             return store(p, HostileVault::header(fields, json) + qCompress(json, 9).mid(4));
         }},
        {"bomb: 1 GiB stream, N = 128 MiB",
         [](const QString &p) { return writeBomb(p, MaxJson, 1024 * MiB, 0, false); }},
        {"bomb: 1 GiB stream, N = 4096", [](const QString &p) { return writeBomb(p, 4096, 1024 * MiB, '[', true); }},
        {"bomb: exactly N = 128 MiB of zeros, right digest",
         [](const QString &p) { return writeBomb(p, MaxJson, MaxJson, 0, true); }},
        {"bomb: exactly N = 128 MiB of '[', right digest",
         [](const QString &p) { return writeBomb(p, MaxJson, MaxJson, '[', true); }},
        {"junk: N = 128 MiB stored, right digest", [](const QString &p) { return writeStoredJunk(p, MaxJson); }},
        {"100000 nested arrays in the content",
         [](const QString &p) {
             QByteArray json = outerJson(container());
             // Puts a member "deep" before "model". The 100000 opening brackets are matched by as
             // many closing ones, so the text stays well formed and the depth alone is what a
             // parser has to cope with.
             json.replace("\"model\"", "\"deep\":" + QByteArray(100000, '[') + QByteArray(100000, ']') + ",\"model\"");
             return plain(p, json);
         }},
        {"96 MiB string as envelope format",
         [](const QString &p) {
             QByteArray json = outerJson(container());
             // The match includes the closing quote, which is added again after the padding, so
             // the JSON remains valid with one string of a little over 96 MiB.
             json.replace("\"kovra-encrypted-1\"", "\"kovra-encrypted-1" + QByteArray(96 * MiB, 'x') + '"');
             return plain(p, json);
         }},
        {"sparse file one byte over the limit",
         [](const QString &p) {
             QFile f(p);
             // resize sets the length without writing data, so on a file system with sparse files
             // the case takes almost no disk space. One byte over MaxFile is the smallest size
             // beyond the limit.
             return f.open(QIODevice::WriteOnly) && f.resize(MaxFile + 1);
         }},
    };
    return cases;
}

// change edits an envelope the engine has just sealed, so a case differs from a valid envelope
// only in the fields it sets.
struct EnvelopeCase
{
    const char *name;
    std::function<void(QJsonObject &)> change;
};

const std::vector<EnvelopeCase> &envelopeCases()
{
    // The shifts start from qint64 because shifting a plain int by 32 or 40 bits is undefined. 1
    // << 40 is 1 TiB. The two largest accepted costs do the same work, as 256 x 4 and 128 x 8 both
    // make 1024 MiB passed over.
    static const std::vector<EnvelopeCase> cases{
        {"sound envelope, right password (default cost)", [](QJsonObject &) {}},
        {"memLimit 1 TiB", [](QJsonObject &e) { e.insert(u"memLimit"_s, qint64(1) << 40); }},
        {"opsLimit 2^32", [](QJsonObject &e) { e.insert(u"opsLimit"_s, qint64(1) << 32); }},
        {"largest accepted cost: 256 MiB x 4 passes",
         [](QJsonObject &e) {
             e.insert(u"memLimit"_s, 256 * 1024 * 1024);
             e.insert(u"opsLimit"_s, 4);
         }},
        {"largest accepted cost: 128 MiB x 8 passes",
         [](QJsonObject &e) {
             e.insert(u"memLimit"_s, 128 * 1024 * 1024);
             e.insert(u"opsLimit"_s, 8);
         }},
        {"ciphertext of 64 MiB", [](QJsonObject &e) { e.insert(u"ciphertext"_s, QString(64 * MiB, u'A')); }},
    };
    return cases;
}

// Children: each does one thing and reports on its standard output.
int childMake(int index, const QString &path)
{
    // at() throws on an index outside the list. Nothing catches it, so the child aborts and the
    // parent reports that the case could not be built.
    return fileCases().at(size_t(index)).make(path) ? 0 : 1;
}

// Prints one line, "result|peak", which the parent splits at the bar, so the error text must not
// contain one. The exit status is 0 for a refused file too, because a refusal is a result here and
// not a failure of the child.
int childRead(const QString &path)
{
    QJsonObject container;
    QString error;
    const bool ok = VaultFile::read(path, container, error);
    std::printf("%s|%.1f\n", ok ? "read" : qPrintable(error), ownPeakMiB());
    return 0;
}

// Seals an empty document through the bridge, applies the case's change to the envelope and stores
// the decrypt request as compact JSON. It runs in a process of its own, so the sealing does not
// count in the peaks measured later.
int childRequest(int argc, char **argv, int index, const QString &path)
{
    QCoreApplication app(argc, argv);
    const QJsonObject sealRequest{
        {u"op"_s, u"native_encrypt"_s},
        {u"password"_s, Password},
        {u"document"_s, QJsonObject{{u"model"_s, u"kovra-vault-1"_s}, {u"entries"_s, QJsonArray()}}},
    };
    QJsonObject reply;
    QString error;
    if (!bridge(sealRequest, reply, error))
        return 1;
    QJsonObject envelope = reply.value(u"envelope"_s).toObject();
    envelopeCases().at(size_t(index)).change(envelope);
    // The password is the one used for sealing, so a refusal comes from the changed envelope and
    // not from a wrong password.
    const QJsonObject request{{u"op"_s, u"native_decrypt"_s}, {u"password"_s, Password}, {u"envelope"_s, envelope}};
    return HostileVault::store(path, QJsonDocument(request).toJson(QJsonDocument::Compact)) ? 0 : 1;
}

// The peak it prints belongs to this process alone and includes reading and parsing the request
// file, not just the bridge call.
int childOpen(int argc, char **argv, const QString &requestPath)
{
    QCoreApplication app(argc, argv);
    QFile file(requestPath);
    if (!file.open(QIODevice::ReadOnly))
        return 1;
    const QJsonObject request = QJsonDocument::fromJson(file.readAll()).object();
    QJsonObject reply;
    QString error;
    const bool ok = bridge(request, reply, error);
    std::printf("%s|%.1f\n", ok ? "opened" : qPrintable(error), ownPeakMiB());
    return 0;
}

// The request carries only the path, so this process does not load the export itself. On success
// the text is the number of entries in the reply.
int childImport(int argc, char **argv, const QString &path)
{
    QCoreApplication app(argc, argv);
    QJsonObject reply;
    QString error;
    const bool ok = bridge(QJsonObject{{u"op"_s, u"vault_import"_s}, {u"input"_s, path}}, reply, error);
    // The temporary strings behind qPrintable live until the end of the whole printf statement,
    // which is what keeps the pointers valid.
    std::printf("%s|%.1f\n",
                ok ? qPrintable(u"imported %1"_s.arg(reply.value(u"entries"_s).toArray().size())) : qPrintable(error),
                ownPeakMiB());
    return 0;
}

// Unlike a FileCase, make returns the content and the caller stores it.
struct ImportCase
{
    const char *name;
    std::function<QByteArray()> make;
};

QByteArray referenceBomb()
{
    // Five entries; each password names the previous entry's 105 times.
    QByteArray xml = "<KeePassFile><Root><Group><Name>R</Name>";
    // Entry 0 holds 64 plain characters, which ends the chain, so there is no cycle. Each later
    // entry multiplies the length by 105 if its references are replaced in full: entry 4 would
    // reach 64 x 105^4, about 7.8 billion bytes, from a file of under 20 KB.
    for (int i = 0; i < 5; ++i) {
        QByteArray uuid(16, 0);
        // The index in the last byte makes the identifiers distinct. The same 16 bytes appear as
        // base64 in the UUID element and as hex inside a reference, so both must be built in the
        // same way for a reference to find its entry.
        uuid[15] = char(i);
        QByteArray value = QByteArray(64, 'x');
        if (i > 0) {
            QByteArray previous(16, 0);
            previous[15] = char(i - 1);
            value = ("{REF:P@I:" + previous.toHex() + "}").repeated(105);
        }
        xml += "<Entry><UUID>" + uuid.toBase64() + "</UUID><String><Key>Title</Key><Value>t" + QByteArray::number(i)
            + "</Value></String><String><Key>Password</Key><Value>" + value + "</Value></String></Entry>";
    }
    return xml + "</Group></Root></KeePassFile>";
}

const std::vector<ImportCase> &exportCases()
{
    // The repeat counts follow from the length of the repeated piece: "<a/>" has 4 bytes, so 15 x
    // 1024 x 1024 of them make 60 MiB, and "{}," has 3, so 20 x 1024 x 1024 do. The final "{}"
    // after the empty items avoids a trailing comma, which JSON forbids.
    static const std::vector<ImportCase> cases{
        {"KeePass 1 CSV, 60 MiB, unclosed quote",
         [] {
             return "\"Account\",\"Login Name\",\"Password\",\"Web Site\",\"Comments\"\n\"x\",\""
                 + QByteArray(60 * MiB, 'a');
         }},
        {"Chrome CSV, 60 MiB, unclosed quote",
         [] { return "name,url,username,password\nA,https://a.es,u,\"" + QByteArray(60 * MiB, 'a'); }},
        {"CSV, 60 MiB of blank lines", [] { return "name,url,username,password\n" + QByteArray(60 * MiB, '\n'); }},
        {"KeePass XML, flat 60 MiB (<a/> x 15.7 M)",
         [] { return "<KeePassFile>" + QByteArray("<a/>").repeated(15 * 1024 * 1024) + "</KeePassFile>"; }},
        {"KeePass XML, 18.7 KB of {REF} references", referenceBomb},
        {"Bitwarden JSON, 60 MiB of empty items",
         [] { return "{\"items\":[" + QByteArray("{},").repeated(20 * 1024 * 1024) + "{}]}"; }},
        {"Bitwarden JSON, 60 MiB of nested arrays",
         [] { return QByteArray(30 * MiB, '[') + QByteArray(30 * MiB, ']'); }},
    };
    return cases;
}

// ok says that the child ended by itself with status 0, not that the input was accepted; that is
// told by text. A child that could not be started leaves ms and peak at 0.
struct Outcome
{
    double ms = 0;
    double peak = 0; // ru_maxrss of the child
    QString text;
    bool ok = false;
};

// Runs argv with standard input from `input` (or none) and standard
// output to a file; this parent stays small, so ru_maxrss is the child's.
Outcome spawn(const QStringList &arguments, const QString &input = {})
{
    // Holds the child's output file and is removed on return, so the output is read before that.
    QTemporaryDir dir;
    const QByteArray outPath = QFile::encodeName(dir.filePath(u"out"_s));
    const QByteArray inPath = QFile::encodeName(input.isEmpty() ? u"/dev/null"_s : input);
    // argv will point into these byte arrays, so the list is filled completely first and must stay
    // alive and unchanged until posix_spawn has returned.
    QList<QByteArray> storage;
    for (const QString &argument : arguments)
        storage << QFile::encodeName(argument);
    std::vector<char *> argv;
    for (QByteArray &item : storage)
        argv.push_back(item.data());
    // posix_spawn finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inPath.constData(), O_RDONLY, 0);
    // With a file instead of a pipe the child cannot block on a full buffer while the parent sits
    // in wait4. Standard error is left alone and still reaches the terminal.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    QElapsedTimer timer;
    timer.start();
    pid_t pid = 0;
    Outcome outcome;
    // Returns an error number instead of setting errno, and does not search PATH, so the first
    // argument must be a path to the executable.
    const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) {
        outcome.text = u"could not start"_s;
        return outcome;
    }
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this one child and of the descendants it waited for.
    // RUSAGE_CHILDREN would mix in the cases run before. The time taken next therefore spans start
    // to exit, process start included.
    wait4(pid, &status, 0, &usage);
    outcome.ms = double(timer.nsecsElapsed()) / 1e6;
    outcome.peak = double(usage.ru_maxrss) / 1024.0;
    QFile out(dir.filePath(u"out"_s));
    out.open(QIODevice::ReadOnly);
    // Only the first 4096 bytes are kept, which bounds what the parent holds when the engine is
    // run directly and answers at length.
    outcome.text = QString::fromUtf8(out.read(4096)).trimmed();
    outcome.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return outcome;
}

// Needs the QCoreApplication, so it is called only in the parent, which creates one before running
// the cases.
QString self()
{
    return QCoreApplication::applicationFilePath();
}

// Building and reading a case are two separate children, so the memory spent on making the file
// does not show in the peak of reading it.
void readCases(const QString &dir)
{
    const QString path = dir + u"/case.kovault"_s;
    for (int i = 0; i < int(fileCases().size()); ++i) {
        const char *name = fileCases()[size_t(i)].name;
        if (!spawn({self(), u"--make"_s, QString::number(i), path}).ok) {
            std::printf("read  %-50s could not be built\n", name);
            continue;
        }
        const qint64 size = QFileInfo(path).size();
        const Outcome outcome = spawn({self(), u"--read"_s, path});
        // A child that died without printing leaves an empty text; value() then yields empty
        // strings, and the line shows a peak of 0.0 and no message.
        const QStringList parts = outcome.text.split(u'|');
        std::printf("read  %-50s %10lld bytes %8.1f ms  peak %7.1f MiB  %s\n", name, static_cast<long long>(size),
                    outcome.ms, parts.value(1).toDouble(), qPrintable(parts.value(0)));
        std::fflush(stdout);
        QFile::remove(path);
    }
}

void openCases(const QString &dir)
{
    const QString request = dir + u"/request.json"_s;
    // The interpreter and the script are looked for beside this executable. If the interpreter
    // cannot be started, the engine columns show 0.
    const QString python = QCoreApplication::applicationDirPath() + u"/python/bin/python3"_s;
    const QString script = QCoreApplication::applicationDirPath() + u"/bridge/native_crypto.py"_s;
    for (int i = 0; i < int(envelopeCases().size()); ++i) {
        const char *name = envelopeCases()[size_t(i)].name;
        if (!spawn({self(), u"--request"_s, QString::number(i), request}).ok) {
            std::printf("open  %-50s could not be built\n", name);
            continue;
        }
        // The engine on its own, so its peak is its own; then the program's
        // side of the same call through bridge.
        const Outcome engine = spawn({python, script}, request);
        // Same request file as the engine run above, which only supplies time and peak. The
        // message printed at the end of the line comes from this run.
        const Outcome program = spawn({self(), u"--open"_s, request});
        const QStringList parts = program.text.split(u'|');
        std::printf("open  %-50s engine %8.1f ms peak %7.1f MiB  program peak %7.1f MiB  %s\n", name, engine.ms,
                    engine.peak, parts.value(1).toDouble(), qPrintable(parts.value(0)));
        std::fflush(stdout);
    }
}

// The child's ru_maxrss counts the engine it waited for, so the peak is the
// larger of the program's and the engine's. Files are made in a child too:
// this parent must stay small, or its peak would be inherited.
void importCases(const QString &dir)
{
    const QString path = dir + u"/export"_s;
    for (int i = 0; i < int(exportCases().size()); ++i) {
        const ImportCase &item = exportCases()[size_t(i)];
        if (!spawn({self(), u"--export"_s, QString::number(i), path}).ok) {
            std::printf("import %-50s could not be built\n", item.name);
            continue;
        }
        const qint64 size = QFileInfo(path).size();
        // outcome.peak is the larger of the two processes and the printed part is the program's
        // own. A program at 20 MiB waiting for an engine at 300 MiB appears as "peak 300.0 MiB
        // (program 20.0)".
        const Outcome outcome = spawn({self(), u"--import"_s, path});
        const QStringList parts = outcome.text.split(u'|');
        std::printf("import %-50s %10lld bytes %8.1f ms  peak %7.1f MiB (program %6.1f)  %s\n", item.name,
                    static_cast<long long>(size), outcome.ms, outcome.peak, parts.value(1).toDouble(),
                    qPrintable(parts.value(0)));
        std::fflush(stdout);
        QFile::remove(path);
    }
}

} // namespace

int main(int argc, char **argv)
{
    // argc is compared first, so argv[1] is read only when it exists.
    const auto is = [&](const char *mode, int count) { return argc == count && std::strcmp(argv[1], mode) == 0; };
    if (is("--make", 4))
        return childMake(std::atoi(argv[2]), QString::fromLocal8Bit(argv[3]));
    if (is("--read", 3))
        return childRead(QString::fromLocal8Bit(argv[2]));
    if (is("--request", 4))
        return childRequest(argc, argv, std::atoi(argv[2]), QString::fromLocal8Bit(argv[3]));
    if (is("--open", 3))
        return childOpen(argc, argv, QString::fromLocal8Bit(argv[2]));
    if (is("--export", 4))
        return HostileVault::store(QString::fromLocal8Bit(argv[3]), exportCases().at(size_t(std::atoi(argv[2]))).make())
            ? 0
            : 1;
    if (is("--import", 3))
        return childImport(argc, argv, QString::fromLocal8Bit(argv[2]));

    // Created after the child modes have been dealt with, because those that need an application
    // object create their own and a process may have only one.
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    std::printf("One fresh process per case; peak = its highest resident size.\n");
    if (!is("imports", 2)) {
        readCases(dir.path());
        openCases(dir.path());
    }
    importCases(dir.path());
    return 0;
}
