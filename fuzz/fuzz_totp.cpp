// One-time-code secrets as a user or an import may type them: parsing
// never crashes, refuses with one of its messages, and what it accepts
// always yields well-formed codes.
#include "fuzzcheck.h"

#include "vault/vaulttotp.h"

#include <QStringList>

#include <cstdint>
#include <cstring>
#include <limits>

using namespace Qt::StringLiterals;

namespace {

const QStringList &messages()
{
    static const QStringList list{
        u"Solo se admite TOTP."_s,
        u"Algoritmo TOTP no admitido."_s,
        u"Clave o parámetros TOTP inválidos."_s,
        u"Clave Base32 inválida."_s,
    };
    return list;
}

void checkCode(const VaultTotp::Config &config, qint64 time)
{
    const QString code = VaultTotp::code(config, time);
    FUZZ_CHECK(code.size() == config.digits);
    for (const QChar c : code)
        FUZZ_CHECK(c >= u'0' && c <= u'9');
    // Within one period the code does not change.
    const qint64 start = time - time % config.period;
    FUZZ_CHECK(VaultTotp::code(config, start) == code);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    VaultTotp::Config config;
    config.digits = 7; // must be reset by parse
    QString error;
    if (!VaultTotp::parse(text, config, error)) {
        FUZZ_CHECK(messages().contains(error));
        FUZZ_CHECK(VaultTotp::label(text, 0) == (text.isEmpty() ? QString() : error));
        return 0;
    }
    // At most 1024 Base32 characters: 640 bytes of key.
    FUZZ_CHECK(config.key.size() >= 10 && config.key.size() <= 640);
    FUZZ_CHECK(config.digits == 6 || config.digits == 8);
    FUZZ_CHECK(config.period >= 15 && config.period <= 120);
    FUZZ_CHECK(config.algorithm == QCryptographicHash::Sha1 || config.algorithm == QCryptographicHash::Sha256
               || config.algorithm == QCryptographicHash::Sha512);

    qint64 time = 0;
    std::memcpy(&time, data, qMin(size, sizeof time));
    for (const qint64 t :
         {qint64(0), qint64(59), qint64(1111111109), std::numeric_limits<qint64>::max(), time < 0 ? -(time + 1) : time})
        checkCode(config, t);
    FUZZ_CHECK(VaultTotp::code(config, -1).isEmpty());
    FUZZ_CHECK(VaultTotp::code(config, std::numeric_limits<qint64>::min()).isEmpty());
    FUZZ_CHECK(VaultTotp::label(text, 0).startsWith(u"Código de doble autenticación: "_s));
    return 0;
}
