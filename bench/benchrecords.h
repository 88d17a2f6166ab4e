/*
 * Produces random vault documents for measuring: document collects as many results of record as
 * asked, and record draws its choices through pick. The shared generator is not given a seed, so
 * two runs work on different data of the same general shape.
 */
#pragma once

#include "vault/vaultdocument.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>

// Vault records for the benchmarks.
namespace BenchRecords {

using namespace Qt::StringLiterals;

// Gives 0 to bound - 1, and bound must be positive. record uses it for odds as well: pick(5) is
// zero, and so false, one time in five.
inline int pick(int bound)
{
    return int(QRandomGenerator::global()->bounded(bound));
}

inline QString randomText(int length, const QString &alphabet)
{
    // The characters start uninitialised and the loop sets each of them. The alphabet must not be
    // empty.
    QString text(length, Qt::Uninitialized);
    for (auto &c : text)
        c = alphabet.at(pick(int(alphabet.size())));
    return text;
}

// Records as people have them: sites from a shared pool, user names that
// repeat, random 16-character passwords, a note on some, a TOTP key on few.
inline QJsonObject record()
{
    static const QStringList sites
        = {u"google"_s,     u"amazon"_s,   u"netflix"_s,       u"github"_s,    u"bbva"_s,      u"santander"_s,
           u"caixabank"_s,  u"correos"_s,  u"renfe"_s,         u"iberia"_s,    u"booking"_s,   u"airbnb"_s,
           u"spotify"_s,    u"twitter"_s,  u"facebook"_s,      u"instagram"_s, u"linkedin"_s,  u"dropbox"_s,
           u"microsoft"_s,  u"apple"_s,    u"elcorteingles"_s, u"mercadona"_s, u"idealista"_s, u"wallapop"_s,
           u"movistar"_s,   u"vodafone"_s, u"orange"_s,        u"endesa"_s,    u"iberdrola"_s, u"agenciatributaria"_s,
           u"seg-social"_s, u"ikea"_s};
    static const QStringList tlds = {u"com"_s, u"es"_s, u"net"_s, u"org"_s, u"io"_s};
    static const QStringList names
        = {u"ana"_s, u"luis"_s, u"marta"_s, u"jorge"_s, u"lucia"_s, u"pablo"_s, u"carmen"_s, u"diego"_s};
    static const QStringList notes
        = {u"Pregunta de seguridad: nombre de la primera mascota"_s, u"Cuenta compartida con la familia"_s,
           u"Renovar antes de junio"_s, u"PIN de la tarjeta en el sobre azul"_s, u"Cuenta del trabajo"_s};
    // Leaves out l, I, O, 0 and 1, which are easily confused.
    static const QString passwordAlphabet = u"abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789!#$%&*+-=?@^_"_s;
    const QString site = sites.at(pick(int(sites.size())));
    const QString host = (pick(3) ? u"www."_s : QString()) + site + u"."_s + tlds.at(pick(int(tlds.size())));
    const QString name = names.at(pick(int(names.size())));
    // Three titles in four are the plain site name and the others get a number. One record in five
    // has a note and one in ten a TOTP key, whose 32 base32 characters stand for 160 bits.
    QJsonObject entry{
        {"id"_L1, VaultDocument::newId()},
        {"title"_L1, pick(4) ? site : site + u" "_s + QString::number(pick(100))},
        {"username"_L1,
         pick(2) ? name + u"."_s + QString::number(pick(1000)) + u"@correo.es"_s : name + QString::number(pick(100))},
        {"password"_L1, randomText(16, passwordAlphabet)},
        {"url"_L1, u"https://"_s + host + (pick(2) ? u"/login"_s : QString())},
        {"notes"_L1, pick(5) ? QString() : notes.at(pick(int(notes.size())))},
        {"totp"_L1, pick(10) ? QString() : randomText(32, u"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"_s)}};
    return entry;
}

// With zero or fewer records the entries array is present but empty.
inline QJsonObject document(int records)
{
    QJsonArray entries;
    for (int i = 0; i < records; ++i)
        entries.append(record());
    return {{"model"_L1, QLatin1StringView(VaultDocument::DocumentModel)}, {"entries"_L1, entries}};
}

} // namespace BenchRecords
