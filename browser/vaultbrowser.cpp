#include "browser/vaultbrowser.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QUrl>

#include <optional>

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

namespace {

bool plainHostCharacter(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'.' || c == u'-';
}

// An ASCII host name that the URL parser only lower-cases: labels of
// letters, digits and inner hyphens, a last label that begins with a
// letter (so it is no IPv4 number), nothing of international names.
bool plainHost(QStringView host)
{
    if (host.isEmpty() || host.size() > 253 || host.contains(u"--"))
        return false;
    qsizetype start = 0;
    for (;;) {
        const qsizetype dot = host.indexOf(u'.', start);
        const QStringView label = host.sliced(start, (dot < 0 ? host.size() : dot) - start);
        if (label.isEmpty() || label.size() > 63 || label.front() == u'-' || label.back() == u'-')
            return false;
        if (dot < 0)
            return label.front().isLetter();
        start = dot + 1;
    }
}

struct PlainAddress
{
    QStringView host;
    int port = 443;
};

// A plain address: "https://", a plain host, an optional port and then
// nothing or a path, query or fragment. Nothing when the text is not plain.
// A plain text has no origin other than its host and port (and may have
// none at all: the parser may find the rest of it invalid).
std::optional<PlainAddress> plainAddress(QStringView text)
{
    const QStringView scheme = u"https://";
    if (!text.startsWith(scheme, Qt::CaseInsensitive))
        return std::nullopt;
    qsizetype end = scheme.size();
    while (end < text.size() && plainHostCharacter(text[end]))
        ++end;
    const QStringView host = text.sliced(scheme.size(), end - scheme.size());
    if (!plainHost(host))
        return std::nullopt;
    int port = 443;
    if (end < text.size() && text[end] == u':') {
        qsizetype digits = end + 1;
        int value = 0;
        const auto digit = [&text](qsizetype at) { return at < text.size() && text[at] >= u'0' && text[at] <= u'9'; };
        while (digits - end <= 5 && digit(digits))
            value = value * 10 + (text[digits++].unicode() - u'0');
        if (digits == end + 1 || digit(digits) || value > 65535)
            return std::nullopt;
        port = value;
        end = digits;
    }
    if (end < text.size() && text[end] != u'/' && text[end] != u'?' && text[end] != u'#')
        return std::nullopt;
    return PlainAddress{host, port};
}

// Whether text normalises to wanted (itself a normalised origin), decided
// without the URL parser for plain addresses. Nothing when the text is not
// plain. A plain text that names another origin never normalises to wanted;
// one that names wanted still goes through the parser.
std::optional<bool> plainEquals(QStringView text, QStringView wanted)
{
    const std::optional<PlainAddress> plain = plainAddress(text);
    if (!plain)
        return std::nullopt;
    const QStringView scheme = u"https://";
    const QStringView host = plain->host;
    const int port = plain->port;
    if (!wanted.startsWith(scheme) || wanted.size() < scheme.size() + host.size())
        return false;
    const QStringView rest = wanted.sliced(scheme.size());
    for (qsizetype i = 0; i < host.size(); ++i) {
        if (host[i].toLower() != rest[i])
            return false;
    }
    const QStringView tail = rest.sliced(host.size());
    if (port == 443)
        return tail.isEmpty();
    bool ok = false;
    return tail.startsWith(u':') && tail.sliced(1).toInt(&ok) == port && ok;
}

bool sameOrigin(const QString &text, const QString &wanted)
{
    return plainEquals(text, wanted).value_or(true) && VaultBrowser::origin(text) == wanted;
}

} // namespace

bool matches(const QJsonObject &entry, const QString &origin)
{
    // A fill asks this for every record with the same origin: it is
    // normalised once, and plain addresses of other sites are told apart
    // without parsing them.
    thread_local QString lastAsked;
    thread_local QString lastWanted;
    if (origin != lastAsked) {
        lastWanted = VaultBrowser::origin(origin);
        lastAsked = origin;
    }
    const QString &wanted = lastWanted;
    if (wanted.isEmpty())
        return false;
    if (sameOrigin(entry.value(QLatin1StringView("url")).toString(), wanted))
        return true;
    const QJsonArray urls = entry.value(QLatin1StringView("urls")).toArray();
    for (const auto &url : urls) {
        if (sameOrigin(url.toString(), wanted))
            return true;
    }
    return false;
}

QString plainOrigin(QStringView text)
{
    const std::optional<PlainAddress> plain = plainAddress(text);
    if (!plain)
        return {};
    QString result = u"https://"_s + plain->host.toString().toLower();
    if (plain->port != 443)
        result += u':' + QString::number(plain->port);
    return result;
}

QJsonObject refusal()
{
    return QJsonObject{{u"ok"_s, false}, {u"error"_s, u"Solicitud de navegador no admitida."_s}};
}

bool admissible(QByteArrayView line, bool vexo, QJsonObject &request)
{
    QJsonParseError error{};
    // Parsed in place: the line may hold a password.
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromRawData(line.data(), line.size()), &error);
    request = document.object();
    // The parser lets a raw NUL byte through inside a string; JSON never
    // holds one.
    if (error.error != QJsonParseError::NoError || line.contains('\0'))
        return false;
    const QString op = request.value(u"op"_s).toString();
    const bool allowed = vexo ? op == u"fill"_s
                              : op == u"fill"_s || op == u"password_save"_s || op == u"passkey_create"_s
            || op == u"passkey_get"_s || op == u"passkey_cancel"_s || op == u"unlock_prompt"_s;
    return allowed && !origin(request.value(u"origin"_s).toString()).isEmpty();
}

} // namespace VaultBrowser
