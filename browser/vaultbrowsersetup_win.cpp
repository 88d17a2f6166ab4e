#include "browser/vaultbrowserintegration.h"

#include "storage/appdata.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

using namespace Qt::StringLiterals;

namespace {

// A folder the session names, with the system's separators turned to Qt's.
QString known(const char *variable)
{
    const QString folder = QDir::fromNativeSeparators(qEnvironmentVariable(variable));
    return QDir::isAbsolutePath(folder) ? folder : QString();
}

// The program under each of the folders it may be installed in.
QStringList under(const QStringList &folders, const QString &relative)
{
    QStringList programs;
    for (const QString &folder : folders) {
        if (!folder.isEmpty())
            programs << folder + u'/' + relative;
    }
    return programs;
}

} // namespace

// The browsers find the manifests through their registry keys
// (VaultBrowserRegistry); the files lie in this program's folders: the
// user's in its local data folder, the installation's beside the program.
VaultBrowserIntegration::Places VaultBrowserIntegration::Places::current()
{
    const QString programs = known("ProgramFiles");
    const QString programs32 = known("ProgramFiles(x86)");
    const QString local = known("LOCALAPPDATA");
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    const QString user = data + u"/NativeMessagingHosts/"_s;

    Places places;
    const QString appdir = QCoreApplication::applicationDirPath();
    const QString system = appdir + u"/NativeMessagingHosts/"_s;
    places.buildFolder = AppData::folder() == appdir;
    places.host = appdir + (places.buildFolder ? u"/bridge"_s : QString()) + u"/zafrela-browser-host.cmd"_s;
    places.interpreter = appdir + u"/python/python.exe"_s;
    places.browsers = {
        {u"Chromium"_s, false, under({local}, u"Chromium/Application/chrome.exe"_s), user + u"chromium"_s,
         system + u"chromium"_s, QString(), u"chrome://extensions"_s},
        {u"Google Chrome"_s, false, under({programs, programs32, local}, u"Google/Chrome/Application/chrome.exe"_s),
         user + u"chrome"_s, system + u"chrome"_s, QString(), u"chrome://extensions"_s},
        {u"Microsoft Edge"_s, false, under({programs32, programs}, u"Microsoft/Edge/Application/msedge.exe"_s),
         user + u"edge"_s, system + u"edge"_s, QString(), u"edge://extensions"_s},
        {u"Firefox"_s, true, under({programs, programs32}, u"Mozilla Firefox/firefox.exe"_s), user + u"firefox"_s,
         system + u"firefox"_s, QString(), u"about:addons"_s},
    };
    return places;
}
