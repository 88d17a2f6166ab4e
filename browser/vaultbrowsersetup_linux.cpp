/*
 * Gives the Linux paths that registration and status work with: the program's launcher and
 * interpreter, and for each browser its programs, manifest folders and extension folder.
 */
#include "browser/vaultbrowserintegration.h"

#include "storage/appdata.h"

#include <QCoreApplication>
#include <QDir>

using namespace Qt::StringLiterals;

// The folders browser_manifests.py writes to and the package installs.
VaultBrowserIntegration::Places VaultBrowserIntegration::Places::current()
{
    // HOME comes first, and Qt's own answer is used only when it is unset or empty.
    QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty())
        home = QDir::homePath();
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // An unset, empty or relative value is not an absolute path, so all three fall back to
    // ~/.config.
    if (!QDir::isAbsolutePath(config))
        config = home + u"/.config"_s;

    Places places;
    const QString appdir = QCoreApplication::applicationDirPath();
    // A build folder /b has its launcher at /b/bridge/zafrela-browser-host; otherwise it sits
    // directly beside the program.
    places.buildFolder = AppData::folder() == appdir;
    places.host = appdir + (places.buildFolder ? u"/bridge"_s : QString()) + u"/zafrela-browser-host"_s;
    places.interpreter = appdir + u"/python/bin/python3"_s;
    // The values are matched to fields by position, so their order matters. An empty extension
    // folder makes the status report the extension as not checkable. Firefox's user folder hangs
    // from home and ignores XDG_CONFIG_HOME.
    places.browsers = {
        {u"Chromium"_s,
         false,
         {u"/usr/lib/chromium/chromium"_s},
         config + u"/chromium/NativeMessagingHosts"_s,
         u"/etc/chromium/native-messaging-hosts"_s,
         u"/usr/share/chromium/extensions/zafrela"_s,
         u"chrome://extensions"_s},
        {u"Google Chrome"_s,
         false,
         {u"/opt/google/chrome/chrome"_s},
         config + u"/google-chrome/NativeMessagingHosts"_s,
         u"/etc/opt/chrome/native-messaging-hosts"_s,
         QString(),
         u"chrome://extensions"_s},
        {u"Microsoft Edge"_s,
         false,
         {u"/opt/microsoft/msedge/msedge"_s},
         config + u"/microsoft-edge/NativeMessagingHosts"_s,
         u"/etc/opt/edge/native-messaging-hosts"_s,
         QString(),
         u"edge://extensions"_s},
        {u"Firefox"_s,
         true,
         {u"/usr/lib/firefox-esr/firefox-esr"_s, u"/usr/lib/firefox/firefox"_s, u"/opt/firefox/firefox"_s},
         home + u"/.mozilla/native-messaging-hosts"_s,
         u"/usr/lib/mozilla/native-messaging-hosts"_s,
         u"/usr/share/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}/zafrela@brandolix.es"_s,
         u"about:addons"_s},
    };
    return places;
}
