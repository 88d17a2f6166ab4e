/*
 * Keeps the start-at-login command as the Exec line of a desktop file in the user's autostart
 * folder. The text passes through two layers: startCommand quotes the program path as an Exec
 * argument, and write escapes that result as a string value. Reading undoes only the outer layer,
 * so the result compares directly with a fresh startCommand.
 */
#include "vaultstartup.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

using namespace Qt::Literals::StringLiterals;

namespace VaultStartup {

namespace {

// The XDG autostart entry ($XDG_CONFIG_HOME/autostart).
QString entryPath()
{
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative path is treated like an unset variable, as the XDG rules ask.
    if (config.isEmpty() || !QDir::isAbsolutePath(config))
        config = QDir::homePath() + "/.config"_L1;
    return config + "/autostart/zafrela.desktop"_L1;
}

// The key's string value.
QString escapeValue(const QString &value)
{
    QString escaped;
    for (const QChar c : value) {
        if (c == u'\\')
            escaped += R"(\\)"_L1;
        else if (c == u'\n')
            escaped += R"(\n)"_L1;
        else
            escaped += c;
    }
    return escaped;
}

QString unescapeValue(const QString &value)
{
    QString plain;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        // A backslash at the very end has nothing to escape and is kept.
        if (c != u'\\' || i + 1 == value.size()) {
            plain += c;
            continue;
        }
        const QChar next = value.at(++i);
        // Other escaped characters stand for themselves, so a doubled backslash becomes one.
        plain += next == u's' ? u' ' : next == u'n' ? u'\n' : next == u't' ? u'\t' : next == u'r' ? u'\r' : next;
    }
    return plain;
}

} // namespace

namespace Platform {

// Quoting of an Exec argument (its string value is escaped when written).
std::string startCommand(const std::string &program)
{
    std::string quoted = "\"";
    for (const char c : program) {
        // For /a$b this gives /a\$b inside the quotes, and escapeValue later stores it as /a\\$b.
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        // A single percent sign would start a field code, so 100% becomes 100%%.
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    return quoted + "\" --vault-background";
}

std::string programPath()
{
    return QDir::toNativeSeparators(QCoreApplication::applicationFilePath()).toStdString();
}

std::string command()
{
    QFile file(entryPath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    bool inEntry = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine(65536)).trimmed();
        if (line.startsWith(u'[')) {
            // Exec lines in other groups, such as desktop actions, do not count.
            inEntry = line == "[Desktop Entry]"_L1;
            continue;
        }
        if (inEntry && line.startsWith("Exec"_L1)) {
            const qsizetype equals = line.indexOf(u'=');
            // Spaces before the equals sign are accepted, longer keys that merely begin with Exec
            // are not.
            if (equals > 0 && line.left(equals).trimmed() == "Exec"_L1)
                return unescapeValue(line.mid(equals + 1).trimmed()).toStdString();
        }
    }
    return {};
}

bool write(const std::string &command)
{
    const QString path = entryPath();
    if (!QDir().mkpath(QFileInfo(path).path()))
        return false;
    // The old entry stays in place until commit succeeds, so a failed write cannot leave half a
    // file.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QString text = "[Desktop Entry]\n"
                         "Type=Application\n"
                         "Name=Zafrela\n"
                         "Icon=zafrela\n"
                         "Exec="_L1
        + escapeValue(QString::fromStdString(command))
        + "\n"
          "Terminal=false\n"
          "X-GNOME-Autostart-enabled=true\n"_L1;
    file.write(text.toUtf8());
    return file.commit();
}

bool remove()
{
    QFile file(entryPath());
    return !file.exists() || file.remove();
}

} // namespace Platform

} // namespace VaultStartup
