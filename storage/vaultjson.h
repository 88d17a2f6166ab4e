#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QStringList>

#include <functional>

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

// Work on the parts of the array at `path` (its members' keys from the
// top) when parse() reads a text in parts, each done on the thread that
// read the part, right after it: an unlock makes the list's rows there.
// While one lives, every parse() on its thread calls begin(0) first (nothing
// handed on counts), and begin(n) before it hands on parts 0 to n-1 through
// each(), possibly at once on several threads. When parse() returns and the
// last call was begin(n) with n > 0, the parts end to end are that array of
// the document it returned.
class PartWork
{
public:
    using Begin = std::function<void(int parts)>;
    using Each = std::function<void(int part, const QJsonArray &elements)>;

    PartWork(QStringList path, Begin begin, Each each);
    ~PartWork();
    PartWork(const PartWork &) = delete;
    PartWork &operator=(const PartWork &) = delete;

    // The innermost one living on this thread, or null.
    static const PartWork *current();

    const QStringList path;
    const Begin begin;
    const Each each;

private:
    const PartWork *outer;
};

} // namespace VaultJson
