#include "browser/vaultbrowser.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QUrl>

using namespace Qt::StringLiterals;

namespace VaultBrowser {

QString origin(const QString &text)
{
    const QUrl url(text, QUrl::TolerantMode);
    if (!url.isValid() || url.scheme() != u"https"_s)
        return {};
    const QString host = url.host(QUrl::FullyDecoded);
    if (host.isEmpty())
        return {};
    if (!url.userName(QUrl::FullyDecoded).isEmpty() || !url.password(QUrl::FullyDecoded).isEmpty())
        return {};
    QString result = u"https://"_s;
    // Only an IPv6 address has colons in its host. Without brackets its end
    // would read as a port: "[1::1]:80" and "[1::1:80]" would be one origin,
    // and a stored origin would not parse back.
    if (host.contains(u':'))
        result += u'[' + url.host(QUrl::FullyEncoded).toLower() + u']';
    else
        result += host.toLower();
    const int port = url.port(443);
    if (port != 443)
        result += u':' + QString::number(port);
    return result;
}

bool matches(const QJsonObject &entry, const QString &origin)
{
    const QString wanted = VaultBrowser::origin(origin);
    if (wanted.isEmpty())
        return false;
    if (VaultBrowser::origin(entry.value(u"url"_s).toString()) == wanted)
        return true;
    const QJsonArray urls = entry.value(u"urls"_s).toArray();
    for (const QJsonValue &url : urls) {
        if (VaultBrowser::origin(url.toString()) == wanted)
            return true;
    }
    return false;
}

QJsonObject refusal()
{
    return QJsonObject{{u"ok"_s, false}, {u"error"_s, u"Solicitud de navegador no admitida."_s}};
}

bool admissible(QByteArrayView line, bool vexo, QJsonObject &request)
{
    QJsonParseError error{};
    // Parsed in place: the line may hold a password.
    const QJsonDocument document
        = QJsonDocument::fromJson(QByteArray::fromRawData(line.data(), line.size()), &error);
    request = document.object();
    // The parser lets a raw NUL byte through inside a string; JSON never
    // holds one.
    if (error.error != QJsonParseError::NoError || line.contains('\0'))
        return false;
    const QString op = request.value(u"op"_s).toString();
    const bool allowed = vexo ? op == u"fill"_s
                              : op == u"fill"_s || op == u"password_save"_s || op == u"passkey_create"_s
                                    || op == u"passkey_get"_s || op == u"passkey_cancel"_s;
    return allowed && !origin(request.value(u"origin"_s).toString()).isEmpty();
}

} // namespace VaultBrowser
