/*
 * Registers the program's native messaging host with browsers, reports what is registered, and
 * offers both in a dialog. Registration writes one JSON manifest per browser under the user's
 * folders, after checking that the launcher belongs to this folder. Registering and unregistering
 * take a snapshot of each path before changing it, so that a failure halfway puts the earlier
 * browsers back. The status is read afresh from disk each time: a manifest is parsed, checked and
 * compared with this program's own launcher. The dialog runs either action and then refills its
 * table from that status.
 */
#include "browser/vaultbrowserintegration.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QSaveFile>
#include <QTableWidget>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

// Serves as the manifest's file name, as its "name" value and as the value a manifest is checked
// against, so a change here makes manifests already written go unnoticed.
const QString VaultBrowserIntegration::HostName = u"com.brandolix.zafrela"_s;

namespace {

// Fixed by the public key in browser-extension/manifest.json.
const QString ChromiumOrigin = u"chrome-extension://klfpkhhiekphikfdhljohoghjnajfgic/"_s;
// Firefox manifests list extension ids, where Chromium ones list origins; hostManifest and allows
// both choose between the two by the same flag.
const QString FirefoxId = u"zafrela@brandolix.es"_s;
// A host manifest is a few hundred bytes; anything far larger is not ours.
constexpr qint64 MaxManifest = qint64(64) * 1024;

// A JSON string as Python's json.dumps writes it (ASCII only).
QString quoted(const QString &text)
{
    QString out = u"\""_s;
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '"': out += u"\\\""_s; break;
        case '\\': out += u"\\\\"_s; break;
        case '\n': out += u"\\n"_s; break;
        case '\r': out += u"\\r"_s; break;
        case '\t': out += u"\\t"_s; break;
        case '\b': out += u"\\b"_s; break;
        case '\f': out += u"\\f"_s; break;
        default:
            if (c.unicode() < 0x20 || c.unicode() > 0x7f)
                out += u"\\u%1"_s.arg(uint(c.unicode()), 4, 16, QChar(u'0'));
            else
                out += c;
        }
    }
    return out + u'"';
}

// Registration, removal and status all build the path here, so they cannot disagree about which
// file is meant.
QString manifestFile(const QString &folder)
{
    return folder + u'/' + VaultBrowserIntegration::HostName + u".json"_s;
}

// The first line of a launcher that makes the kernel start `interpreter`,
// as browser_manifests.py writes it.
QString shebang(const QString &interpreter)
{
    // The kernel ends the interpreter's path at the first space, so such a path goes through env
    // -S, which honours quotes: "/home/a b/python3" gives "#!/usr/bin/env -S '/home/a b/python3'
    // -I".
    if (std::any_of(interpreter.cbegin(), interpreter.cend(), [](QChar c) { return c.isSpace(); })) {
        QString escaped = interpreter;
        // Backslashes are doubled first; the other way round, the backslash put before each quote
        // would be doubled too and the quote would end the string.
        escaped.replace(u"\\"_s, u"\\\\"_s).replace(u"'"_s, u"\\'"_s);
        return u"#!/usr/bin/env -S '"_s + escaped + u"' -I"_s;
    }
    return u"#!"_s + interpreter + u" -I"_s;
}

// Links are followed, so a link to a program counts and a dangling one does not. The isFile test
// keeps out folders, which usually carry the execute bit as well.
bool executable(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

// A file as it was before a change, to put back when a later step fails.
struct Previous
{
    QString path;
    bool existed = false;
    // There but unreadable: left as the change made it.
    bool unknown = false;
    // Target when the path was a link; a non-empty value makes restore recreate the link instead
    // of writing bytes.
    QString link;
    QByteArray bytes;
};

// Records a link by its target, a plain file by its content and an absent path by existed staying
// false. It has to run before the change it guards.
Previous snapshot(const QString &path)
{
    Previous previous{path, false, false, {}, {}};
    const QFileInfo info(path);
    // Links are tested first because exists() looks at the target: a dangling link would otherwise
    // pass for an absent file and be lost on restore.
    if (info.isSymLink()) {
        previous.existed = true;
        previous.link = info.symLinkTarget();
    } else if (info.exists()) {
        QFile file(path);
        previous.existed = true;
        if (file.open(QIODevice::ReadOnly))
            previous.bytes = file.readAll();
        else
            previous.unknown = true;
    }
    return previous;
}

void restore(const Previous &previous)
{
    if (previous.unknown)
        return;
    // Whatever the change left is removed first. That is all a formerly absent path needs, and
    // QFile::link does not replace an existing name.
    QFile::remove(previous.path);
    if (!previous.existed)
        return;
    if (!previous.link.isEmpty()) {
        QFile::link(previous.link, previous.path);
        return;
    }
    // The content reaches the path only on commit, so a short write never leaves a truncated
    // manifest there.
    QSaveFile file(previous.path);
    if (file.open(QIODevice::WriteOnly) && file.write(previous.bytes) == previous.bytes.size())
        file.commit();
}

QString failedWrite(const QString &path, const QString &reason)
{
    // Both values go in with one arg call, so a "%2" inside the path is not taken for the reason's
    // place.
    return u"No se pudo registrar el conector del navegador: %1 (%2)"_s.arg(path, reason);
}

// Over a link the manifest itself is replaced, never the file it names.
bool writeManifest(const QString &path, const QByteArray &bytes, QString &error)
{
    const QString folder = QFileInfo(path).absolutePath();
    // mkpath also succeeds when the folder is already there, and creates the missing parents of a
    // browser that has never run.
    if (!QDir().mkpath(folder)) {
        error = failedWrite(folder, u"no se pudo crear la carpeta"_s);
        return false;
    }
    // QSaveFile writes through a link to its target, so the link has to go before the file is
    // opened. From here on the old link exists only in the caller's snapshot.
    if (QFileInfo(path).isSymLink() && !QFile::remove(path)) {
        error = failedWrite(path, u"no se pudo sustituir el enlace"_s);
        return false;
    }
    QSaveFile file(path);
    // If the folder does not take a temporary file, the write fails instead of going straight into
    // the manifest, where an interruption could leave half of it.
    file.setDirectWriteFallback(false);
    // The permissions are set on the temporary file, before commit, so the manifest appears under
    // its name already complete and readable by others. Any step that fails skips the rest.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()
        || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                | QFileDevice::ReadOther)
        || !file.commit()) {
        error = failedWrite(path, file.errorString());
        file.cancelWriting();
        return false;
    }
    return true;
}

bool allows(const QJsonObject &manifest, bool firefox)
{
    // A missing key or a value that is not an array gives an empty array, and so false. Further
    // entries beside ours do no harm.
    const QJsonArray allowed = manifest.value(firefox ? "allowed_extensions"_L1 : "allowed_origins"_L1).toArray();
    return allowed.contains(QJsonValue(firefox ? FirefoxId : ChromiumOrigin));
}

// What one manifest file says for this program.
VaultBrowserIntegration::Host readManifest(const QString &path, bool firefox, const QString &ownHost, bool user,
                                           QString &named)
{
    using Host = VaultBrowserIntegration::Host;
    // The verdicts go from the file to what it names: unusable manifest, program missing, program
    // of another copy, and finally ours. The path is handed out in named even for a manifest that
    // fails the later checks.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > MaxManifest)
        return Host::Invalid;
    QJsonParseError parsed{};
    const QJsonObject manifest = QJsonDocument::fromJson(file.read(MaxManifest), &parsed).object();
    named = manifest.value("path"_L1).toString();
    // After a parse error, or with a top level that is not an object, the manifest is empty and
    // every value reads as an empty string. A relative path is refused here as well.
    if (parsed.error != QJsonParseError::NoError
        || manifest.value("name"_L1).toString() != VaultBrowserIntegration::HostName
        || manifest.value("type"_L1).toString() != "stdio"_L1 || !QDir::isAbsolutePath(named)
        || !allows(manifest, firefox))
        return Host::Invalid;
    if (!executable(named))
        return Host::Broken;
    const QString target = QFileInfo(named).canonicalFilePath();
    // Canonical paths are compared, so a manifest that names our launcher through a link still
    // counts as ours. If our own launcher is missing its canonical path is empty, and an existing
    // program is then reported as another copy's.
    if (target != QFileInfo(ownHost).canonicalFilePath())
        return Host::Other;
    return user ? Host::User : Host::System;
}

QString hostText(const VaultBrowserIntegration::BrowserStatus &status)
{
    using Host = VaultBrowserIntegration::Host;
    // Broken and Other show the program the manifest names; Invalid shows the manifest's own path,
    // since the named one may be empty or meaningless.
    switch (status.host) {
    case Host::None: return u"Conector no registrado"_s;
    case Host::User: return u"Conector registrado para tu usuario"_s;
    case Host::System: return u"Conector registrado para todos los usuarios"_s;
    case Host::Broken: return u"El conector registrado no existe: %1"_s.arg(status.hostPath);
    case Host::Other: return u"Conector de otra copia de Zafrela: %1"_s.arg(status.hostPath);
    case Host::Invalid: return u"Registro del conector no válido: %1"_s.arg(status.manifest);
    }
    return {};
}

QString extensionText(const VaultBrowserIntegration::BrowserPlaces &browser,
                      const VaultBrowserIntegration::BrowserStatus &status)
{
    // Without a known system-wide extension folder nothing can be checked from here, so the text
    // sends the user to the browser's own page.
    if (!status.extensionKnown)
        return u"Compruébala en %1"_s.arg(browser.extensionsPage);
    if (status.extension)
        return u"Extensión instalada para todos los usuarios"_s;
    return u"Extensión no instalada (paquete webext-zafrela-%1)"_s.arg(browser.firefox ? u"firefox"_s : u"chromium"_s);
}

} // namespace

QByteArray VaultBrowserIntegration::hostManifest(bool firefox, const QString &hostPath)
{
    const QString allowed = firefox ? u"allowed_extensions"_s : u"allowed_origins"_s;
    // Put together as text to keep the keys in this order, which QJsonObject would sort by name.
    // Strings that vary go through quoted; the rest are fixed ASCII.
    const QString text = u"{\n  \"name\": "_s + quoted(HostName) + u",\n  \"description\": \"Zafrela\",\n  \"path\": "_s
        + quoted(hostPath) + u",\n  \"type\": \"stdio\",\n  \""_s + allowed + u"\": [\n    "_s
        + quoted(firefox ? FirefoxId : ChromiumOrigin) + u"\n  ]\n}\n"_s;
    // Nothing is lost in Latin-1: quoted escapes whatever lies above 0x7f, so the bytes are also
    // valid UTF-8.
    return text.toLatin1();
}

QList<VaultBrowserIntegration::BrowserStatus> VaultBrowserIntegration::browserStatus(const Places &places)
{
    QList<BrowserStatus> lines;
    for (const BrowserPlaces &browser : places.browsers) {
        BrowserStatus status;
        status.name = browser.name;
        status.found = std::any_of(browser.programs.cbegin(), browser.programs.cend(), executable);
        // The browsers read the user's manifest before the system's.
        const QString user = manifestFile(browser.userFolder);
        const QString system = manifestFile(browser.systemFolder);
        // A dangling link counts as a user manifest and comes out as Invalid, because it cannot be
        // opened. Any user manifest, even a bad one, keeps the system's from being looked at.
        if (QFileInfo(user).exists() || QFileInfo(user).isSymLink()) {
            status.manifest = user;
            status.host = readManifest(user, browser.firefox, places.host, true, status.hostPath);
        } else if (QFileInfo::exists(system)) {
            status.manifest = system;
            status.host = readManifest(system, browser.firefox, places.host, false, status.hostPath);
        }
        status.extensionKnown = !browser.extensionFolder.isEmpty();
        status.extension = status.extensionKnown && QFileInfo(browser.extensionFolder + u"/manifest.json"_s).isFile();
        // The two texts are made last because they read the fields filled in above.
        status.hostText = hostText(status);
        status.extensionText = extensionText(browser, status);
        lines.append(status);
    }
    return lines;
}

// Uses the same test as unregisterUser, dangling links included, so the remove button is enabled
// exactly when there is something to remove.
bool VaultBrowserIntegration::hasUserManifests(const Places &places)
{
    return std::any_of(places.browsers.cbegin(), places.browsers.cend(), [](const BrowserPlaces &browser) {
        const QFileInfo info(manifestFile(browser.userFolder));
        return info.exists() || info.isSymLink();
    });
}

// All checks come before the first write, so a refusal leaves the disk untouched. After them every
// browser in the list gets a manifest, whether or not it was found on this computer.
bool VaultBrowserIntegration::registerUser(const Places &places, QString &error)
{
    if (!places.buildFolder) {
        error = u"Zafrela instalada desde el paquete ya tiene el conector registrado para todos los usuarios."_s;
        return false;
    }
    if (!executable(places.interpreter)) {
        error = u"Falta el intérprete de Zafrela: %1"_s.arg(places.interpreter);
        return false;
    }
    QFile launcher(places.host);
    if (!executable(places.host) || !launcher.open(QIODevice::ReadOnly)) {
        error = u"Falta el conector del navegador: %1. Vuelve a compilar Zafrela."_s.arg(places.host);
        return false;
    }
    // Only the start of the launcher is read; a longer first line is cut at the limit.
    QString first = QString::fromUtf8(launcher.readLine(1024));
    if (first.endsWith(u'\n'))
        first.chop(1);
    // The launcher names its interpreter by full path. If a build in /a is moved to /b, the line
    // still says /a/python/bin/python3 while /b/python/bin/python3 is expected, and registration
    // stops.
    if (first != shebang(places.interpreter)) {
        error = u"El conector %1 no es de esta carpeta. Vuelve a compilar Zafrela."_s.arg(places.host);
        return false;
    }
    QList<Previous> written;
    for (const BrowserPlaces &browser : places.browsers) {
        const QString path = manifestFile(browser.userFolder);
        // The snapshot joins the list before the write, so the failing path is restored too:
        // writeManifest may already have removed a link there.
        written.append(snapshot(path));
        if (!writeManifest(path, hostManifest(browser.firefox, places.host), error)) {
            // Undone from last to first, so that if two browsers shared a path, the oldest
            // snapshot would be the one that stays.
            std::for_each(written.crbegin(), written.crend(), restore);
            return false;
        }
    }
    return true;
}

// Removes each user manifest whatever it says, including one that names another copy's program.
// Browsers without one are skipped, so having nothing to remove is a success.
bool VaultBrowserIntegration::unregisterUser(const Places &places, QString &error)
{
    QList<Previous> removed;
    for (const BrowserPlaces &browser : places.browsers) {
        const QString path = manifestFile(browser.userFolder);
        const QFileInfo info(path);
        if (!info.exists() && !info.isSymLink())
            continue;
        removed.append(snapshot(path));
        if (!QFile::remove(path)) {
            error = u"No se pudo quitar el conector del navegador: %1"_s.arg(path);
            // This file could not be removed and is still in place; restoring it would only delete
            // and rewrite it.
            removed.removeLast();
            std::for_each(removed.crbegin(), removed.crend(), restore);
            return false;
        }
    }
    return true;
}

// One line per browser, and for a build folder the command that registers
// its host for the user's browsers.
void VaultBrowserIntegration::showBrowsers()
{
    const Places places = Places::current();
    QDialog dialog(host.dialogParent());
    dialog.setWindowTitle(u"Navegadores de este equipo"_s);
    auto *layout = new QVBoxLayout(&dialog);
    auto *intro = new QLabel(&dialog);
    intro->setWordWrap(true);
    intro->setText(places.buildFolder
                       ? u"Zafrela se ejecuta desde una carpeta de compilación: registra su conector en tus "
                         u"navegadores y carga la extensión sin empaquetar."_s
                       : u"Zafrela instalada: el paquete registra el conector para todos los usuarios, y los "
                         u"paquetes webext-zafrela-chromium y webext-zafrela-firefox instalan la extensión."_s);
    layout->addWidget(intro);

    auto *table = new QTableWidget(0, 4, &dialog);
    table->setObjectName(u"browserStatus"_s);
    table->setHorizontalHeaderLabels({u"Navegador"_s, u"En este equipo"_s, u"Conector"_s, u"Extensión"_s});
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->setFocusPolicy(Qt::NoFocus);
    table->verticalHeader()->hide();
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(table);

    auto *message = new QLabel(&dialog);
    message->setObjectName(u"browserSetupMessage"_s);
    // Error texts carry file paths, which a label left to detect rich text could take for markup.
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    layout->addWidget(message);

    auto *buttons = new QDialogButtonBox(&dialog);
    QPushButton *add = buttons->addButton(u"Registrar en mis navegadores"_s, QDialogButtonBox::ActionRole);
    QPushButton *remove = buttons->addButton(u"Quitar de mis navegadores"_s, QDialogButtonBox::ActionRole);
    buttons->addButton(u"Cerrar"_s, QDialogButtonBox::RejectRole);
    // Removal stays visible for an installed program too, so manifests left by a build folder can
    // still be taken away.
    add->setVisible(places.buildFolder);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);

    // Reads the disk again on each call. The table owns its items and deletes the old one when
    // setItem replaces it.
    const auto fill = [&places, table, remove] {
        const QList<BrowserStatus> lines = browserStatus(places);
        table->setRowCount(int(lines.size()));
        for (int row = 0; row < lines.size(); ++row) {
            const BrowserStatus &line = lines.at(row);
            const QStringList cells{line.name, line.found ? u"Instalado"_s : u"No encontrado"_s, line.hostText,
                                    line.extensionText};
            for (int column = 0; column < cells.size(); ++column)
                table->setItem(row, column, new QTableWidgetItem(cells.at(column)));
        }
        remove->setEnabled(hasUserManifests(places));
    };
    // The table is refilled after a failure too, since the rollback decides what is on disk then.
    const auto run = [&fill, message](bool done, const QString &success, const QString &error) {
        message->setText(done ? success : error);
        fill();
    };
    // The handlers hold references to locals of this method; that works because exec() below does
    // not return until the dialog is closed.
    QObject::connect(add, &QPushButton::clicked, &dialog, [&places, &run] {
        QString error;
        const bool done = registerUser(places, error);
        run(done, u"Conector registrado en tus navegadores. Reinícialos si estaban abiertos."_s, error);
    });
    QObject::connect(remove, &QPushButton::clicked, &dialog, [&places, &run] {
        QString error;
        const bool done = unregisterUser(places, error);
        run(done, u"Conector quitado de tus navegadores."_s, error);
    });
    fill();
    dialog.resize(880, 300);
    dialog.exec();
}
