#include "vault/vaultpasswords.h"

#include "vault/vaultdocument.h"

#include <QRandomGenerator>

#include <array>
#include <utility>

namespace VaultPasswords {

namespace {

// Look-alike characters (I, O, l, 0, 1) are left out on purpose.
constexpr QLatin1StringView Upper("ABCDEFGHJKLMNPQRSTUVWXYZ");
constexpr QLatin1StringView Lower("abcdefghijkmnopqrstuvwxyz");
constexpr QLatin1StringView Digits("23456789");
constexpr QLatin1StringView Symbols("!@#$%&*-_");

// Uniform index below n: mask to the next power of two and retry, so no
// value is favoured the way a plain modulo would favour the low ones.
qsizetype uniform(qsizetype n)
{
    quint64 mask = 0;
    while (mask < quint64(n - 1))
        mask = (mask << 1) | 1u;
    quint64 value;
    do
        value = QRandomGenerator::system()->generate64() & mask;
    while (value >= quint64(n));
    return qsizetype(value);
}

QChar pick(QLatin1StringView set)
{
    return QChar(set.at(uniform(set.size())));
}

} // namespace

QString generate(int length, bool numbers, bool symbols)
{
    if (length < VaultDocument::MinGeneratedPassword || length > VaultDocument::MaxGeneratedPassword)
        return {};

    std::array<QLatin1StringView, 4> classes;
    qsizetype used = 0;
    classes[used++] = Upper;
    classes[used++] = Lower;
    if (numbers)
        classes[used++] = Digits;
    if (symbols)
        classes[used++] = Symbols;

    QString pool;
    for (qsizetype i = 0; i < used; ++i)
        pool += classes[i];

    QString password;
    password.reserve(length);
    for (qsizetype i = 0; i < used; ++i)
        password.append(pick(classes[i]));
    while (password.size() < length)
        password.append(pool.at(uniform(pool.size())));

    // The class characters sit at the front until shuffled away.
    for (qsizetype i = length - 1; i >= 1; --i) {
        const quint64 r = QRandomGenerator::system()->generate();
        const auto j = qsizetype((r * quint64(i + 1)) >> 32);
        std::swap(password[i], password[j]);
    }
    return password;
}

} // namespace VaultPasswords
