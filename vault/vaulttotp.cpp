#include "vault/vaulttotp.h"

#include "storage/vaultsecret.h"
#include "vault/vaultdocument.h"

#include <QMessageAuthenticationCode>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>
#include <QtEndian>

using namespace Qt::StringLiterals;

namespace VaultTotp {

namespace {

constexpr QLatin1StringView Alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");

// An int query parameter; anything that is not a decimal int reads as 0,
// which the range checks then refuse.
int number(const QUrlQuery &query, const QString &name, int fallback)
{
    if (!query.hasQueryItem(name))
        return fallback;
    bool ok = false;
    const int value = query.queryItemValue(name, QUrl::FullyDecoded).toInt(&ok, 10);
    return ok ? value : 0;
}

// Must pass before decode() runs: there a character outside the alphabet would give index -1 and
// set every bit of the buffer. Expects upper case with separators and padding already gone.
bool wellFormed(const QString &secret)
{
    if (secret.size() < VaultDocument::MinTotpSecret || secret.size() > VaultDocument::MaxTotpSecret)
        return false;
    for (const QChar c : secret) {
        if (!((c >= u'A' && c <= u'Z') || (c >= u'2' && c <= u'7')))
            return false;
    }
    return true;
}

// RFC 4648 Base32 without padding; the bits left after the last whole
// byte must be zero, so every accepted key has exactly one spelling.
bool decode(const QString &secret, QByteArray &key)
{
    key.clear();
    key.reserve(secret.size() * 5 / 8);
    quint32 buffer = 0;
    int pending = 0;
    for (const QChar c : secret) {
        // Five bits enter per character and a byte leaves once eight are pending. For "MZXQ" (12,
        // 25, 23, 16) pending goes 5, 10 to 2, 7, 12 to 4, giving bytes 0x66 and 0x6f with four
        // zero bits left. Older bits shifted off the top have already been written out.
        buffer = (buffer << 5) | quint32(Alphabet.indexOf(c));
        pending += 5;
        if (pending >= 8) {
            pending -= 8;
            key.append(char((buffer >> pending) & 0xffu));
        }
    }
    // "MZXR" would leave 0001 here and is refused, since it spells the same two bytes as "MZXQ".
    const bool clean = (buffer & ((1u << pending) - 1u)) == 0;
    buffer = 0;
    if (!clean)
        VaultSecret::wipe(key);
    return clean;
}

} // namespace

bool parse(const QString &text, Config &config, QString &error)
{
    // Wiped before the reset, which would otherwise release a previous key unwiped. From here on a
    // failed parse leaves the key empty.
    VaultSecret::wipe(config.key);
    config = Config();
    QString secret = text;

    if (text.startsWith(u"otpauth://"_s)) {
        const QUrl url(text);
        const QUrlQuery query(url);
        if (url.host() != u"totp"_s) {
            error = u"Solo se admite TOTP."_s;
            return false;
        }
        secret = query.queryItemValue(u"secret"_s, QUrl::FullyDecoded);
        // A missing or empty algorithm keeps the SHA-1 default.
        const QString algorithm = query.queryItemValue(u"algorithm"_s, QUrl::FullyDecoded).toUpper();
        if (!algorithm.isEmpty() && algorithm != u"SHA1"_s && algorithm != u"SHA256"_s && algorithm != u"SHA512"_s) {
            VaultSecret::wipe(secret);
            error = u"Algoritmo TOTP no admitido."_s;
            return false;
        }
        if (algorithm == u"SHA256"_s)
            config.algorithm = QCryptographicHash::Sha256;
        else if (algorithm == u"SHA512"_s)
            config.algorithm = QCryptographicHash::Sha512;
        config.digits = number(query, u"digits"_s, config.digits);
        config.period = number(query, u"period"_s, config.period);
    }

    // Secrets are often shown in groups, such as "abcd efgh" or "abcd-efgh".
    static const QRegularExpression separators(u"[\\s-]"_s);
    secret.remove(separators);
    secret = std::move(secret).toUpper();
    while (secret.endsWith(u'='))
        secret.chop(1);

    bool ok = true;
    if (!wellFormed(secret) || (config.digits != 6 && config.digits != 8) || config.period < 15
        || config.period > 120) {
        error = u"Clave o parámetros TOTP inválidos."_s;
        ok = false;
    } else if (!decode(secret, config.key)) {
        error = u"Clave Base32 inválida."_s;
        ok = false;
    }
    VaultSecret::wipe(secret);
    return ok;
}

QString code(const Config &config, qint64 time)
{
    // A config built by hand may carry a period parse() would refuse.
    if (time < 0 || config.key.isEmpty() || config.period <= 0)
        return {};
    const auto counter = quint64(time / config.period);
    char message[8];
    qToBigEndian(counter, message);
    QByteArray mac = QMessageAuthenticationCode::hash(QByteArray::fromRawData(message, sizeof message), config.key,
                                                      config.algorithm);
    // RFC 4226 truncation: the last byte's low four bits pick where four bytes are read. The
    // offset is at most 15, so a 20-byte SHA-1 result always suffices; an empty result fails the
    // next check.
    const int offset = mac.isEmpty() ? 0 : mac.back() & 0x0f;
    if (offset + 4 > mac.size())
        return {};
    const quint32 value = qFromBigEndian<quint32>(mac.constData() + offset) & 0x7fffffffu;
    VaultSecret::wipe(mac);
    const quint32 modulus = config.digits == 8 ? 100000000u : 1000000u;
    // Leading zeros belong to the code: 1234 becomes "001234" with six digits.
    return QString::number(value % modulus).rightJustified(config.digits, u'0');
}

QString label(const QString &secret, qint64 time)
{
    if (secret.isEmpty())
        return {};
    Config config;
    QString error;
    if (!parse(secret, config, error))
        return error;
    // Ranges from 1 to the period: with 30 seconds, time 59 gives 1 and time 60 gives 30. Adding
    // the period before the second remainder keeps this true for negative times.
    const qint64 remaining = config.period - ((time % config.period) + config.period) % config.period;
    QString text
        = u"Código de doble autenticación: "_s + code(config, time) + u" · "_s + QString::number(remaining) + u" s"_s;
    VaultSecret::wipe(config.key);
    return text;
}

} // namespace VaultTotp
