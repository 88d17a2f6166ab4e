/*
 * Checks the pairing details and moves the pairing code between plain text and its sealed form.
 * protect() and token() are opposite ends of one path: both hand Platform the same dataFolder(),
 * and token() reads the sealed bytes back from the settings under TokenKey. Nothing here writes
 * them there, so the caller of protect() does the storing.
 */
#include "sync/vaultmobile.h"

#include "storage/vaultsecret.h"
#include "sync/pairing_platform.h"

#include <QDir>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QUrl>

using namespace Qt::StringLiterals;

namespace {

std::string dataFolder()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    return QDir::cleanPath(folder).toStdString();
}

} // namespace

namespace VaultMobile {

std::unique_ptr<QSettings> settings()
{
    return std::make_unique<VaultSettings::Store>();
}

// Blanks around the code pass the check but stay in the caller's string; only the tested copy is
// trimmed.
bool validCode(const QString &code)
{
    static const QRegularExpression pattern(u"^[A-Za-z0-9_-]{43}$"_s);
    return pattern.match(code.trimmed()).hasMatch();
}

bool validServer(const QString &server, QString *normalised)
{
    const QUrl url(server.trimmed(), QUrl::TolerantMode);
    // QUrl lower-cases the scheme, so "HTTPS" passes; a lone trailing slash is already a path and
    // is refused.
    const bool ok = url.isValid() && url.scheme() == "https"_L1 && !url.host().isEmpty() && url.userInfo().isEmpty()
        && url.path().isEmpty() && !url.hasQuery() && !url.hasFragment();
    if (ok && normalised)
        *normalised = url.toString();
    return ok;
}

QByteArray protect(const QString &code)
{
    QByteArray utf8 = code.toUtf8();
    const std::vector<unsigned char> sealed = Platform::protect(
        reinterpret_cast<const unsigned char *>(utf8.constData()), std::size_t(utf8.size()), dataFolder());
    VaultSecret::wipe(utf8);
    return QByteArray(reinterpret_cast<const char *>(sealed.data()), qsizetype(sealed.size()));
}

QString token()
{
    QByteArray stored = settings()->value(TokenKey).toByteArray();
    if (stored.isEmpty())
        return {};
    const std::vector<unsigned char> sealed(stored.cbegin(), stored.cend());
    VaultSecret::wipe(stored);
    Platform::SecretBytes plain;
    if (!Platform::unprotect(sealed, plain, dataFolder()))
        return {};
    return QString::fromUtf8(reinterpret_cast<const char *>(plain.data()), qsizetype(plain.size()));
}

} // namespace VaultMobile
