// Secrets left in memory: how many copies of a canary master password, of
// a canary record password and of the private keys of passkeys made in the
// session the program's memory holds at each stage of a session (unlock,
// copy, edit form, lock, later; then a browser fill, a browser save, a
// passkey creation, a .kdbx export, a .kdbx import, the quick-unlock set-up
// and a sync cycle, each followed by a lock), as UTF-8 and UTF-16 (the keys
// also as base64, base64url and raw bytes).
//
// Three processes: this report (which alone knows the canaries in plain
// text and scans), a preparing child that writes the canary vault, and a
// driving child that runs the real window and editor, types the master
// password into the real dialog one key at a time, and stops at each stage
// while the report reads its whole memory through /proc/<pid>/mem. The
// canaries reach the driver only as key presses, through the engine and
// through the browser channel, where the report stands in for the browser
// (the driver lets it past the peer checks and counts the requests served,
// its only changes to the program). The sync
// cycle goes to the tests' HTTPS relay on the loopback.
//   bench_secrets    (under X: xvfb-run -a ./bench_secrets; else offscreen)
// ZAFRELA_SECRETS_ROUNDS sets the sessions per variant (3), and
// ZAFRELA_SECRETS_DETAIL=1 prints where every copy sits at every stage.
#include "app/zafrelawindow.h"
#include "browser/vaultbrowser.h"
#include "platform/platformtexts.h"
#include "platform/processinfo.h"
#include "platform/vaultmemory.h"
#include "storage/bridge.h"
#include "storage/vaultfile.h"
#include "storage/vaultsettings.h"
#include "sync/vaultmobile.h"
#include "sync/vaultmobileclient.h"
#include "vault/vaulteditor.h"

#include "sync/syncfixture.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QListView>
#include <QLocalSocket>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// The canaries are stored masked, so the program file holds no plain copy
// that a scan of the driver would count.
constexpr char Mask = 0x5a;

// Being consteval, this does the XOR while the program is built, so the literal is not needed at
// run time. N counts the terminating zero, hence N - 1: a 25-character canary arrives with N = 26
// and gives 25 masked bytes, the first M (0x4d) stored as 0x17.
template<size_t N> consteval std::array<char, N - 1> masked(const char (&text)[N])
{
    std::array<char, N - 1> out{};
    for (size_t i = 0; i + 1 < N; ++i)
        out[i] = char(text[i] ^ Mask);
    return out;
}

constexpr auto MasterMasked = masked("MAESTRA-canario-7Qx9Zr2Lk");
constexpr auto RecordMasked = masked("REGISTRO-canario-Kp4Ww8Jm");

const QString VaultId = u"0b0e5c1e-5d8c-4f7e-9a6b-2b1c3d4e5f60"_s;
const QString ImportName = u"importar.kdbx"_s;
const QString ExportName = u"exportado.kdbx"_s;

// XOR with the same mask undoes itself. The result is a whole canary in plain text, so prepare()
// and report() may call this but drive() must not: a copy made there would be counted by the scan.
template<size_t N> QByteArray unmask(const std::array<char, N> &text)
{
    QByteArray out{qsizetype(N), Qt::Uninitialized};
    for (size_t i = 0; i < N; ++i)
        out[qsizetype(i)] = char(text[i] ^ Mask);
    return out;
}

// --- the preparing child ------------------------------------------------------------

// The canary vault, and beside it a KeePass database with the record
// password in it, sealed with the master password, for the import.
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
                                {u"vaultId"_s, VaultId},
                                {u"envelope"_s, reply.value(u"envelope"_s).toObject()}};
    if (!VaultFile::write(path, container, error)) {
        std::fprintf(stderr, "writing failed: %s\n", qPrintable(error));
        return 1;
    }

    const QJsonArray imported{QJsonObject{{u"title"_s, u"Tienda"_s},
                                          {u"username"_s, u"ana"_s},
                                          {u"password"_s, secret},
                                          {u"url"_s, u"https://tienda.example"_s}}};
    reply = QJsonObject();
    if (!bridge(
            {{u"op"_s, u"vault_export"_s}, {u"entries"_s, imported}, {u"format"_s, u"kdbx"_s}, {u"password"_s, master}},
            reply, error)) {
        std::fprintf(stderr, "the KeePass database failed: %s\n", qPrintable(error));
        return 1;
    }
    QFile database(QFileInfo(path).dir().filePath(ImportName));
    if (!database.open(QIODevice::WriteOnly)
        || database.write(QByteArray::fromBase64(reply.value(u"data"_s).toString().toLatin1())) <= 0)
        return 1;
    return 0;
}

// --- the driving child ----------------------------------------------------------------

// Tells the report a stage is reached and waits until it has looked.
void stage(const char *name)
{
    std::printf("stage %s\n", name);
    // Standard output is a pipe and therefore block buffered. Without the flush the report would
    // wait for the stage line while this process waits for the answer.
    std::fflush(stdout);
    char line[64];
    // Blocks the main thread until session() writes its line, whose content is not looked at. End
    // of input means the report is gone, so the driver leaves at once, even from inside a dialog's
    // event loop.
    if (!std::fgets(line, sizeof line, stdin))
        std::_Exit(3);
}

void note(const QString &text)
{
    std::printf("note %s\n", qPrintable(text));
    std::fflush(stdout);
}

// Matches the commandName property rather than the visible text of the button. The first match
// wins, and null means that no button carries the name.
QPushButton *command(VaultEditor *editor, const QString &name)
{
    const auto buttons = editor->findChildren<QPushButton *>();
    for (QPushButton *button : buttons)
        if (button->property("commandName").toString() == name)
            return button;
    return nullptr;
}

using Answer = std::function<void(QWidget *)>;

QList<QPointer<QTimer>> answering;

// Runs each answer on the next modal widget in turn, from inside that
// widget's own event loop.
void onModals(std::vector<Answer> answers)
{
    auto queue = std::make_shared<std::deque<Answer>>(answers.begin(), answers.end());
    auto previous = std::make_shared<QPointer<QWidget>>();
    auto *timer = new QTimer(qApp);
    answering.append(timer);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, queue, previous] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible() || modal == previous->data())
            return;
        *previous = modal;
        if (qEnvironmentVariableIsSet("ZAFRELA_SECRETS_DETAIL"))
            note(u"dialog: "_s + modal->windowTitle() + u" / "_s
                 + QString::fromLatin1(modal->metaObject()->className()));
        const Answer act = queue->front();
        queue->pop_front();
        if (queue->empty()) {
            timer->stop();
            timer->deleteLater();
        }
        act(modal);
    });
    timer->start();
}

// After a step: answers it never gave must not meet the next step's
// dialogs. False when some were left.
bool dropAnswers()
{
    bool left = false;
    for (const QPointer<QTimer> &timer : std::as_const(answering)) {
        if (timer && timer->isActive()) {
            left = true;
            delete timer.data();
        }
    }
    answering.clear();
    return !left;
}

void onNextModal(Answer act)
{
    onModals({std::move(act)});
}

// Types the master password key by key: only one character at a time is
// ever unmasked here.
void typeMaster(QWidget *target)
{
    // Walks the masked bytes directly instead of calling unmask(), which would put the whole
    // password in this process before the dialog has it.
    for (const char c : MasterMasked) {
        char plain = char(c ^ Mask);
        QTest::keyClick(target, plain);
        plain = 0;
    }
}

void accept(QWidget *modal)
{
    if (auto *dialog = qobject_cast<QDialog *>(modal))
        dialog->accept();
}

// The master password into the dialog's first text field, then Enter.
void typeIntoField(QWidget *modal)
{
    QLineEdit *edit = modal->findChild<QLineEdit *>();
    if (!edit)
        std::_Exit(5);
    typeMaster(edit);
    QTest::keyClick(edit, Qt::Key_Return);
}

Answer chooseFile(const QString &path)
{
    return [path](QWidget *modal) {
        auto *files = qobject_cast<QFileDialog *>(modal);
        if (!files)
            std::_Exit(9);
        // The whole path in the name field: the listing of the folder may
        // not be read yet.
        files->selectFile(path);
        if (auto *name = files->findChild<QLineEdit *>(u"fileNameEdit"_s))
            name->setText(path);
        static_cast<QDialog *>(files)->accept(); // QFileDialog checks the name it holds
    };
}

bool unlock(VaultEditor *editor, bool announce)
{
    onNextModal([announce](QWidget *modal) {
        auto *input = qobject_cast<QInputDialog *>(modal);
        QLineEdit *edit = input ? input->findChild<QLineEdit *>() : nullptr;
        if (!edit)
            std::_Exit(5);
        typeMaster(edit);
        if (announce)
            stage("master password typed in the dialog");
        QTest::keyClick(edit, Qt::Key_Return);
    });
    command(editor, u"Crear o desbloquear"_s)->click();
    return editor->isUnlocked();
}

int served = 0;

// Asks the report, standing in for the browser, to send one request, and
// answers the dialog it brings with confirm.
bool browserRequest(VaultEditor *editor, const char *kind, const Answer &confirm)
{
    VaultBrowser::Server *server = editor->browserChannel();
    if (!server || !server->localServer.isListening())
        return false;
    // No browser runs here: the report's connection is let through.
    server->peerCheck = [](qintptr) { return true; };
    server->vexoCheck = nullptr;
    static QPointer<VaultBrowser::Server> counted;
    if (counted != server) {
        counted = server;
        server->requestHandler = [handler = server->requestHandler](const QJsonObject &request) {
            QJsonObject reply = handler(request);
            ++served;
            return reply;
        };
    }
    const int before = served;
    onNextModal(confirm);
    std::printf("browser %s\n", kind);
    std::fflush(stdout);
    return QTest::qWaitFor([before] { return served > before; }, 60000);
}

bool passkeyCreation(VaultEditor *editor)
{
    return browserRequest(editor, "passkey", [](QWidget *modal) {
        auto *field = modal->findChild<QLineEdit *>(u"vaultPasskeyVerification"_s);
        if (!field)
            std::_Exit(8);
        typeMaster(field);
        accept(modal);
    });
}

// The file's password is the master password again, typed as a user would.
bool exportDatabase(VaultEditor *editor, const QString &target)
{
    onModals({typeIntoField, accept, typeIntoField, typeIntoField, chooseFile(target), accept});
    command(editor, u"Exportar…"_s)->click();
    return QFileInfo::exists(target);
}

bool importDatabase(VaultEditor *editor, const QString &source)
{
    const auto password = [](QWidget *modal) {
        const auto fields = modal->findChildren<QLineEdit *>();
        const auto secret = std::find_if(fields.begin(), fields.end(),
                                         [](QLineEdit *field) { return field->echoMode() == QLineEdit::Password; });
        if (secret == fields.end())
            std::_Exit(10);
        typeMaster(*secret);
        accept(modal);
    };
    const auto yes = [](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        if (!box || !box->button(QMessageBox::Yes))
            std::_Exit(11);
        box->button(QMessageBox::Yes)->click();
    };
    const qsizetype before = editor->records().size();
    onModals({chooseFile(source), password, yes});
    command(editor, u"Importar Chrome / KeePass / Bitwarden"_s)->click();
    return editor->records().size() > before;
}

// Where the desktop offers no key store or confirmation, the set-up ends
// with its message; the report notes which.
bool quickUnlockSetUp(VaultEditor *editor)
{
    auto shown = std::make_shared<QString>();
    onNextModal([shown](QWidget *modal) {
        if (auto *box = qobject_cast<QMessageBox *>(modal))
            *shown = box->text();
        accept(modal);
    });
    command(editor, QString::fromUtf8(VaultTexts::texts().helloEnable))->click();
    note(u"quick-unlock set-up: "_s + (shown->isEmpty() ? u"no message"_s : shown->simplified()));
    return !shown->isEmpty();
}

// One whole cycle with the relay the report started, paired as the
// settings dialog would leave it.
bool syncCycle(VaultEditor *editor)
{
    VaultMobile::Client *client = editor->mobile();
    if (!client)
        return false;
    {
        VaultSettings::Store store;
        store.setValue(VaultSettings::SyncServer, qEnvironmentVariable("ZAFRELA_SECRETS_RELAY"));
        store.setValue(VaultSettings::SyncToken, VaultMobile::protect(SyncFixture::Token));
        store.setValue(VaultSettings::SyncVaultId, VaultId);
    }
    client->sync();
    if (!client->isBusy() || !QTest::qWaitFor([client] { return !client->isBusy(); }, 60000))
        return false;
    return QFileInfo::exists(client->basePath());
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
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(QSslCertificate::fromPath(qEnvironmentVariable("ZAFRELA_SECRETS_CA")));
    QSslConfiguration::setDefaultConfiguration(tls);
    ZafrelaWindow window(false);
    window.show();
    window.openPath(path);
    VaultEditor *editor = window.editor;
    if (!editor || editor->isUnlocked())
        return 4;
    QTest::qWait(200);
    stage("locked, before unlocking");

    if (!unlock(editor, true))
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

    const QDir folder = QFileInfo(path).dir();
    const std::pair<const char *, std::function<bool()>> steps[] = {
        {"locked after a browser fill", [editor] { return browserRequest(editor, "fill", accept); }},
        {"locked after a browser save", [editor] { return browserRequest(editor, "save", accept); }},
        {"locked after a passkey creation", [editor] { return passkeyCreation(editor); }},
        {"locked after a .kdbx export",
         [editor, &folder] { return exportDatabase(editor, folder.filePath(ExportName)); }},
        {"locked after a .kdbx import",
         [editor, &folder] { return importDatabase(editor, folder.filePath(ImportName)); }},
        {"locked after the quick-unlock set-up", [editor] { return quickUnlockSetUp(editor); }},
        {"locked after a sync cycle", [editor] { return syncCycle(editor); }},
    };
    // A dialog no answer reached would hold the session for ever.
    QTimer watchdog;
    watchdog.setInterval(45000);
    QObject::connect(&watchdog, &QTimer::timeout, &watchdog, [] {
        if (QWidget *modal = QApplication::activeModalWidget()) {
            note(u"dialog left open: "_s + modal->windowTitle());
            if (auto *dialog = qobject_cast<QDialog *>(modal))
                dialog->reject();
        }
    });
    watchdog.start();
    bool failed = false;
    for (const auto &[name, run] : steps) {
        if (!unlock(editor, false))
            return 6;
        QTest::qWait(200);
        if (!run() | !dropAnswers()) {
            note(QString::fromLatin1(name) + u": the step did not complete"_s);
            failed = true;
        }
        QTest::qWait(200);
        command(editor, u"Bloquear"_s)->click();
        if (editor->isUnlocked())
            return 7;
        stage(name);
    }
    QTest::qWait(3000);
    stage("locked at the end, 3 s later");
    return failed ? 12 : 0;
}

// --- the report -----------------------------------------------------------------------

struct Needle
{
    // Also the key in Stage::counts, and its ending "16" makes printHits() decode the context as
    // UTF-16. Renaming a label must keep that ending.
    QString label;
    QByteArray bytes;
};

struct Hit
{
    QString needle;
    QString region;
    QByteArray context;
};

// An empty path is an anonymous mapping, called low when it starts below the heap. If no heap line
// was found, heapStart is 0 and none is low. Bracketed names are kept whole, while a file such as
// /usr/lib/libc.so.6 becomes libc.so.6.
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
    // The driver has made itself not dumpable, so this needs the right to trace any process. When
    // either file cannot be opened, the scan returns no hits.
    const int mem = ::open(qPrintable(u"/proc/%1/mem"_s.arg(pid)), O_RDONLY);
    if (mem < 0)
        return hits;
    const QList<QByteArray> lines = maps.readAll().split('\n');
    // A pass of its own, because regions listed before the heap need its start address for their
    // names too.
    quint64 heapStart = 0;
    for (const QByteArray &line : lines)
        if (line.endsWith("[heap]"))
            heapStart = line.left(line.indexOf('-')).toULongLong(nullptr, 16);
    for (const QByteArray &line : lines) {
        // simplified() collapses the padding, leaving range, permissions, offset, device, inode
        // and an optional path. The empty piece after the last newline has fewer than five fields
        // and is skipped.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 5 || !fields.at(1).startsWith('r'))
            continue;
        const QByteArray path = fields.size() > 5 ? fields.at(5) : QByteArray();
        // Pages supplied by the kernel, which hold none of the program's own data.
        if (path == "[vvar]" || path == "[vsyscall]")
            continue;
        const QList<QByteArray> range = fields.at(0).split('-');
        const quint64 start = range.at(0).toULongLong(nullptr, 16);
        const quint64 end = range.at(1).toULongLong(nullptr, 16);
        QByteArray region(qsizetype(end - start), Qt::Uninitialized);
        // In /proc/<pid>/mem the file offset is the virtual address, so the start of the mapping
        // serves as the offset.
        const ssize_t got = pread(mem, region.data(), size_t(region.size()), off_t(start));
        if (got <= 0)
            continue;
        // A short read leaves the tail of the buffer uninitialized. That tail could hold bytes of
        // a region scanned earlier, and a canary in it would be counted again.
        region.truncate(got);
        for (const Needle &needle : needles) {
            for (qsizetype at = region.indexOf(needle.bytes); at >= 0; at = region.indexOf(needle.bytes, at + 1)) {
                // For a 25-byte needle found at 100, the context starts at 52 and is 48 + 25 + 24
                // = 97 bytes long. Near the start of a region it begins at 0, and mid() cuts it at
                // the region's end.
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
    // With 48 bytes in front, the needle sits at an even offset. A hit at offset 7 of a region has
    // only 7 before it and needs the odd alignment.
    if (wide) {
        // Decode as UTF-16 at both alignments and keep the one with more text.
        for (int shift = 0; shift < 2; ++shift) {
            QString text;
            for (qsizetype i = shift; i + 1 < bytes.size(); i += 2) {
                // Low byte first; the uchar casts keep bytes from 0x80 up from being
                // sign-extended. The 0x2000 limit exposes a wrong alignment: plain A read one byte
                // off becomes 0x4100, which prints as a dot.
                const QChar c(ushort(uchar(bytes[i]) | (uchar(bytes[i + 1]) << 8)));
                text += c.isPrint() && c.unicode() < 0x2000 ? c : u'.';
            }
            // Fewer dots means more readable text. The first alignment is taken because out is
            // still empty, and it also wins a tie.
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
    // Copies per needle label; a label without hits has no entry, which readers must treat as
    // zero.
    std::map<QString, int> counts;
    int engines = 0;
    std::vector<Hit> hits;
};

QByteArray utf16(const QByteArray &ascii)
{
    const QString text = QString::fromLatin1(ascii);
    return QByteArray(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
}

// The private keys of the passkeys in a vault file, in every form they
// pass through: the stored base64url text, base64, the PKCS #8 bytes' EC
// scalar itself; the texts also as UTF-16.
class PasskeyNeedles
{
public:
    explicit PasskeyNeedles(QByteArray master)
        : master(std::move(master))
    {
    }

    const std::vector<Needle> &of(const QString &vault)
    {
        const QFileInfo info(vault);
        if (info.lastModified() == modified && info.size() == size)
            return needles;
        modified = info.lastModified();
        size = info.size();
        QJsonObject container;
        QString error;
        if (!VaultFile::read(vault, container, error))
            return needles;
        QJsonObject reply;
        if (!bridge({{u"op"_s, u"native_decrypt"_s},
                     {u"password"_s, QString::fromLatin1(master)},
                     {u"envelope"_s, container.value(u"envelope"_s)}},
                    reply, error))
            return needles;
        needles.clear();
        const QJsonArray entries = reply.value(u"document"_s).toObject().value(u"entries"_s).toArray();
        for (const QJsonValue &entry : entries) {
            const QByteArray url
                = entry.toObject().value(u"passkey"_s).toObject().value(u"privateKey"_s).toString().toLatin1();
            if (url.isEmpty())
                continue;
            const QByteArray der
                = QByteArray::fromBase64(url, QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
            const QByteArray plain = der.toBase64();
            needles.push_back({u"key base64url UTF-8"_s, url});
            needles.push_back({u"key base64url UTF-16"_s, utf16(url)});
            needles.push_back({u"key base64 UTF-8"_s, plain});
            needles.push_back({u"key base64 UTF-16"_s, utf16(plain)});
            // ECPrivateKey: version 1, then the 32-byte scalar.
            const qsizetype at = der.indexOf(QByteArrayView("\x02\x01\x01\x04\x20", 5));
            if (at >= 0)
                needles.push_back({u"key raw"_s, der.mid(at + 5, 32)});
        }
        return needles;
    }

private:
    QByteArray master;
    QDateTime modified;
    qint64 size = -1;
    std::vector<Needle> needles;
};

QString uuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QByteArray randomUrl(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(raw.data()), bytes / 4);
    return raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// The browser's side of one request, as its host sends it.
QJsonObject browserRequest(const QString &socketPath, const QString &kind, const QByteArray &record)
{
    QJsonObject request{{u"requestId"_s, uuid()}};
    if (kind == "fill"_L1) {
        request.insert(u"op"_s, u"fill"_s);
        request.insert(u"origin"_s, u"https://banco.example"_s);
    } else if (kind == "save"_L1) {
        request.insert(u"op"_s, u"password_save"_s);
        request.insert(u"origin"_s, u"https://tienda.example"_s);
        request.insert(u"username"_s, u"ana"_s);
        request.insert(u"password"_s, QString::fromLatin1(record));
    } else {
        request.insert(u"op"_s, u"passkey_create"_s);
        request.insert(u"origin"_s, u"https://banco.example"_s);
        request.insert(u"options"_s,
                       QJsonObject{{u"challenge"_s, QString::fromLatin1(randomUrl(32))},
                                   {u"rp"_s, QJsonObject{{u"id"_s, u"banco.example"_s}, {u"name"_s, u"Banco"_s}}},
                                   {u"user"_s,
                                    QJsonObject{{u"id"_s, QString::fromLatin1(randomUrl(16))},
                                                {u"name"_s, u"ana"_s},
                                                {u"displayName"_s, u"Ana"_s}}},
                                   {u"pubKeyCredParams"_s,
                                    QJsonArray{QJsonObject{{u"type"_s, u"public-key"_s}, {u"alg"_s, -7}}}}});
    }
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(5000))
        return {{u"error"_s, u"no connection"_s}};
    socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    socket.waitForBytesWritten(5000);
    QByteArray reply;
    while (!reply.contains('\n') && (socket.bytesAvailable() > 0 || socket.waitForReadyRead(90000)))
        reply += socket.readAll();
    return QJsonDocument::fromJson(reply.left(reply.indexOf('\n'))).object();
}

struct Session
{
    std::vector<Stage> stages;
    QStringList notes;
    int exitCode = -1;
};

// One driven session over a fresh copy of the canary vault, with fresh
// settings and data folders and a relay of its own: the counts at each
// stage.
Session session(const QProcessEnvironment &environment, const QString &root, const std::vector<Needle> &needles,
                const QByteArray &master, const QByteArray &record)
{
    Session result;
    for (const char *folder : {"config", "data", "session"}) {
        QDir(root + u'/' + QLatin1StringView(folder)).removeRecursively();
        QDir(root).mkdir(QString::fromLatin1(folder));
    }
    const QString vault = root + u"/session/canario.kovault"_s;
    for (const QString &name : {u"canario.kovault"_s, ImportName})
        QFile::copy(root + u"/prepared/"_s + name, root + u"/session/"_s + name);

    SyncFixture::Relay relay(root + u"/certificates"_s);
    if (!relay.running()) {
        result.notes << u"the relay did not start"_s;
        return result;
    }
    QProcessEnvironment env = environment;
    env.insert(u"ZAFRELA_SECRETS_RELAY"_s, relay.address());
    PasskeyNeedles passkeys(master);

    QProcess driver;
    driver.setProcessEnvironment(env);
    driver.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    driver.start(QCoreApplication::applicationFilePath(), {u"--drive"_s, vault});
    if (!driver.waitForStarted(10000))
        return result;
    const QString socketPath = root + u"/runtime/"_s + VaultBrowser::ServerName;
    while (driver.state() == QProcess::Running) {
        if (!driver.canReadLine() && !driver.waitForReadyRead(180000))
            break;
        while (driver.canReadLine()) {
            const QString line = QString::fromUtf8(driver.readLine()).trimmed();
            if (line.startsWith(u"note "_s)) {
                result.notes << line.mid(5);
            } else if (line.startsWith(u"browser "_s)) {
                const QJsonObject reply = browserRequest(socketPath, line.mid(8), record);
                const bool ok = reply.value(u"ok"_s).toBool()
                    && (line != u"browser fill"_s || reply.value(u"password"_s).toString().toLatin1() == record);
                if (!ok)
                    result.notes << line + u": "_s
                            + QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact));
            } else if (line.startsWith(u"stage "_s)) {
                std::vector<Needle> all = needles;
                const std::vector<Needle> &keys = passkeys.of(vault);
                all.insert(all.end(), keys.begin(), keys.end());
                Stage stage{line.mid(6), {}, childProcesses(driver.processId()), scan(driver.processId(), all)};
                for (const Hit &hit : stage.hits)
                    ++stage.counts[hit.needle];
                result.stages.push_back(std::move(stage));
                driver.write("go\n");
                driver.waitForBytesWritten(1000);
            }
        }
    }
    driver.waitForFinished(30000);
    result.exitCode = driver.exitStatus() == QProcess::NormalExit ? driver.exitCode() : -1;
    return result;
}

void printHits(const std::vector<Hit> &hits)
{
    for (const Hit &hit : hits)
        std::printf("      %-20s %-16s %s\n", qPrintable(hit.needle), qPrintable(hit.region),
                    qPrintable(printable(hit.context, hit.needle.endsWith(u"UTF-16"_s))));
}

// The copies of one column at one stage: the needles whose label starts so.
int copies(const Stage &stage, const QString &column)
{
    int n = 0;
    for (const auto &[label, count] : stage.counts)
        if (label.startsWith(column))
            n += count;
    return n;
}

int report(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    for (const char *folder : {"home", "config", "data", "cache", "runtime", "prepared", "certificates"})
        QDir(dir.path()).mkdir(QString::fromLatin1(folder));
    QFile::setPermissions(dir.filePath(u"runtime"_s), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"HOME"_s, dir.filePath(u"home"_s));
    environment.insert(u"XDG_CONFIG_HOME"_s, dir.filePath(u"config"_s));
    environment.insert(u"XDG_DATA_HOME"_s, dir.filePath(u"data"_s));
    environment.insert(u"XDG_CACHE_HOME"_s, dir.filePath(u"cache"_s));
    environment.insert(u"XDG_RUNTIME_DIR"_s, dir.filePath(u"runtime"_s));
    environment.insert(u"ZAFRELA_SECRETS_CA"_s, dir.filePath(u"certificates/ca.pem"_s));
    environment.remove(u"DBUS_SESSION_BUS_ADDRESS"_s);
    environment.remove(u"GLIBC_TUNABLES"_s);
    const bool x11 = !qEnvironmentVariableIsEmpty("DISPLAY");
    environment.insert(u"QT_QPA_PLATFORM"_s, x11 ? u"xcb"_s : u"offscreen"_s);

    QProcess preparing;
    preparing.setProcessEnvironment(environment);
    preparing.start(QCoreApplication::applicationFilePath(),
                    {u"--prepare"_s, dir.filePath(u"prepared/canario.kovault"_s)});
    if (!preparing.waitForFinished(120000) || preparing.exitCode() != 0) {
        std::printf("could not prepare the canary vault\n");
        return 1;
    }
    if (!SyncFixture::makeCertificates(dir.filePath(u"certificates"_s))) {
        std::printf("could not make the relay's certificates\n");
        return 1;
    }

    const QByteArray master = unmask(MasterMasked);
    const QByteArray record = unmask(RecordMasked);
    const std::vector<Needle> needles{{u"master UTF-8"_s, master},
                                      {u"master UTF-16"_s, utf16(master)},
                                      {u"record UTF-8"_s, record},
                                      {u"record UTF-16"_s, utf16(record)}};
    const QString columns[] = {u"master UTF-8"_s, u"master UTF-16"_s, u"record UTF-8"_s, u"record UTF-16"_s, u"key "_s};
    const bool detail = qEnvironmentVariableIsSet("ZAFRELA_SECRETS_DETAIL");
    const int asked = qEnvironmentVariableIntValue("ZAFRELA_SECRETS_ROUNDS");
    const int rounds = asked > 0 ? asked : 3;

    std::printf("Copies of a canary master password (m), record password (r) and the passkeys' private keys (key:\n"
                "base64url, base64, UTF-16 of both, raw scalar) in the program's memory, %s, %d sessions each;\n"
                "a range is the fewest and most seen. \"engines\": engine processes alive.\n",
                x11 ? "under X11" : "offscreen", rounds);
    int status = 0;
    std::vector<std::pair<QString, std::array<int, 5>>> afterLocks;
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
        std::vector<Session> all;
        QStringList notes;
        for (int round = 0; round < rounds; ++round) {
            all.push_back(session(env, dir.path(), needles, master, record));
            if (all.back().exitCode != 0) {
                notes << u"driver ended with %1"_s.arg(all.back().exitCode);
                status = 1;
            }
            for (const QString &text : all.back().notes)
                if (!notes.contains(text))
                    notes << text;
        }
        std::printf("\n%s\n%-38s %9s %9s %9s %9s %9s %8s\n", title, "stage", "m UTF-8", "m UTF-16", "r UTF-8",
                    "r UTF-16", "key", "engines");
        const auto longest = std::max_element(all.begin(), all.end(), [](const Session &a, const Session &b) {
            return a.stages.size() < b.stages.size();
        });
        for (size_t i = 0; i < longest->stages.size(); ++i) {
            const QString name = longest->stages[i].name;
            std::printf("%-38s", qPrintable(name));
            std::array<int, 5> most{};
            for (size_t c = 0; c < std::size(columns); ++c) {
                int low = INT_MAX, high = 0;
                for (const Session &one : all) {
                    const int n = i < one.stages.size() ? copies(one.stages[i], columns[c]) : 0;
                    low = qMin(low, n);
                    high = qMax(high, n);
                }
                most[c] = high;
                const QString cell = low == high ? QString::number(low) : u"%1-%2"_s.arg(low).arg(high);
                std::printf(" %9s", qPrintable(cell));
            }
            int engines = 0;
            for (const Session &one : all)
                engines = qMax(engines, i < one.stages.size() ? one.stages[i].engines : 0);
            std::printf(" %8d\n", engines);
            if (!keepFreed && name.startsWith(u"locked"_s) && name != u"locked, before unlocking"_s)
                afterLocks.emplace_back(name, most);
            if (detail) {
                printHits(longest->stages[i].hits);
            } else if (name.startsWith(u"locked"_s)) {
                // Where the copies sit once locked, in the session that kept the most.
                const auto worst = std::max_element(all.begin(), all.end(), [i](const Session &a, const Session &b) {
                    return (i < a.stages.size() ? a.stages[i].hits.size() : 0)
                        < (i < b.stages.size() ? b.stages[i].hits.size() : 0);
                });
                if (i < worst->stages.size())
                    printHits(worst->stages[i].hits);
            }
        }
        for (const QString &text : notes)
            std::printf("  note: %s\n", qPrintable(text));
    }

    std::printf("\nAfter each lock, as built: the most copies seen in any session\n%-38s %9s %9s %9s %9s %9s\n",
                "stage", "m UTF-8", "m UTF-16", "r UTF-8", "r UTF-16", "key");
    for (const auto &[name, most] : afterLocks) {
        std::printf("%-38s", qPrintable(name));
        for (const int n : most) {
            std::printf(" %9d", n);
            if (n > 0)
                status = 1;
        }
        std::printf("\n");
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
    // Decided before report() builds its QCoreApplication, because drive() creates a QApplication
    // and a process may hold only one application object.
    if (argc == 3 && std::strcmp(argv[1], "--drive") == 0)
        return drive(argc, argv, QString::fromLocal8Bit(argv[2]));
    return report(argc, argv);
}
