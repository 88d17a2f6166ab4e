#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

// Compact JSON text, character for character what QJsonDocument::toJson
// writes in its compact form, in half the time: every seal serialises the
// whole vault. Buffers it outgrows are wiped unless told otherwise, since the
// text may carry a password or a decrypted document.
namespace VaultJson {

struct Options
{
    // With a limit, gives up as soon as the text would be longer and returns
    // an empty array (no object's text is empty): memory stays bounded.
    qsizetype limit = -1;
    // Text that holds no secret may grow in place instead of wiping every
    // outgrown block: a large vault file is written faster.
    bool secret = true;
};

QByteArray compact(const QJsonObject &object, const Options &options = {});

// What QJsonDocument::fromJson reads from the text, error included. A large
// text whose bulk is one array (an opened vault's records) is read in parts
// on a few threads: after the key derivation, that parse is the longest step
// of an unlock. `inParts` tells whether it was.
QJsonDocument parse(const QByteArray &text, QJsonParseError *error = nullptr, bool *inParts = nullptr);

} // namespace VaultJson
