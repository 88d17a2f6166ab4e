// Writes the seed corpus of the fuzz targets: valid inputs made by the
// program's own writers and broken variants of each layer. Deterministic,
// so regenerating changes nothing; found crashes are added by hand beside.
//   fuzz_make_corpus <corpus folder>
#include "app/vaultinstance.h"
#include "browser/vaultbrowser.h"
#include "storage/vaultfile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtEndian>

#include <cstdio>
#include <optional>

using namespace Qt::StringLiterals;

namespace {

// Set by main before the first seed function runs; put builds every path from it.
QString root;
// Sticky: a seed that cannot be made or written sets it, the remaining seeds are still tried, and
// main then exits with 1.
bool failed = false;

// Writes one seed to root/target/name, replacing a file of that name. Nothing is deleted, so a
// seed renamed here leaves its old file behind in an existing corpus.
void put(const QString &target, const QString &name, const QByteArray &bytes)
{
    QDir().mkpath(root + u'/' + target);
    QFile file(root + u'/' + target + u'/' + name);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
        failed = true;
    }
}

QByteArray be32(qint32 value)
{
    char field[4];
    qToBigEndian(value, field);
    return QByteArray(field, 4);
}

// A file laid out by hand, so each field can be wrong on its own.
struct Layout
{
    explicit Layout(const QByteArray &text)
        : json(text)
    {
    }

    QByteArray json;
    QByteArray magic = QByteArray("KOVRA\r\n\x1a", 8);
    qint32 version = 1;
    // Unset means the true size. It is an optional because 0 and -1 are themselves values to test,
    // so no number is free to mean "not set".
    std::optional<qint32> length;
    std::optional<qint32> prefix;
    // Index of the byte to spoil, within the digest here and within the zlib stream after its
    // prefix below; a negative index spoils nothing. flipDigest must stay under 32, the size of a
    // SHA-256 digest.
    int flipDigest = -1;
    int flipStream = -1;

    // The digest and the block are made from the real text, whatever the lengths claim. The block
    // begins with the four-byte length that qCompress puts before its zlib stream, which prefix
    // overwrites.
    QByteArray bytes() const
    {
        const qint32 n = length.value_or(qint32(json.size()));
        QByteArray digest = QCryptographicHash::hash(json, QCryptographicHash::Sha256);
        if (flipDigest >= 0)
            digest[flipDigest] = char(digest[flipDigest] ^ 0x01);
        QByteArray block = qCompress(json, 9);
        if (prefix)
            block.replace(0, 4, be32(*prefix));
        if (flipStream >= 0)
            block[4 + flipStream] = char(block[4 + flipStream] ^ 0x20);
        return magic + be32(version) + be32(n) + digest + block;
    }
};

// QJsonObject keeps its keys sorted, so the order of the initialisers below does not reach the
// bytes.
QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QJsonObject envelope()
{
    return QJsonObject{
        {u"format"_s, u"kovra-encrypted-1"_s},
        {u"kdf"_s, QJsonObject{{u"name"_s, u"argon2id"_s}, {u"opslimit"_s, 3}, {u"memlimit"_s, 67108864}}},
        {u"nonce"_s, u"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"_s},
        {u"ciphertext"_s, u"c2VhbGVkIGJ5dGVz"_s},
    };
}

QJsonObject container(const QJsonObject &env = envelope())
{
    return QJsonObject{{u"model"_s, u"kovra-vault-container-1"_s},
                       {u"vaultId"_s, u"0b0e5c1e-5d8c-4f7e-9a6b-2b1c3d4e5f60"_s},
                       {u"envelope"_s, env}};
}

// Takes any JSON value, so a seed can put an array or a string where a valid file holds an object.
QJsonObject outer(const QJsonValue &content)
{
    return QJsonObject{
        {u"content"_s, content}, {u"format"_s, u"kovra"_s}, {u"kind"_s, u"zafrela"_s}, {u"version"_s, 1}};
}

// Has VaultFile::write make a file in a temporary folder and returns its bytes. It is given the
// bare content, not wrapped by outer. A refusal sets failed and returns no bytes.
QByteArray written(const QJsonObject &content)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(u"seed.kovault"_s);
    QString error;
    if (!VaultFile::write(path, content, error)) {
        std::fprintf(stderr, "VaultFile::write refused a seed: %s\n", qPrintable(error));
        failed = true;
        return {};
    }
    // Declared after dir, so it is closed before dir's destructor removes the folder.
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

void vaultSeeds()
{
    // Valid files, from the program's own writer.
    const QByteArray valid = written(container());
    put(u"vaultfile"_s, u"valid-minimal"_s, valid);
    QJsonObject extra = container();
    extra.insert(u"sync"_s, QJsonObject{{u"revision"_s, 7}, {u"names"_s, QJsonArray{u"a"_s, u"ñ"_s}}});
    put(u"vaultfile"_s, u"valid-extra-members"_s, written(extra));
    QJsonObject noId = container();
    noId.remove(u"vaultId"_s);
    put(u"vaultfile"_s, u"valid-without-id"_s, written(noId));

    // One broken field each.
    const QByteArray json = compact(outer(container()));
    put(u"vaultfile"_s, u"empty"_s, {});
    // The fixed part is 8 + 4 + 4 + 32 bytes and the 4-byte prefix, 52 in all: 51 cuts into the
    // prefix, 52 leaves it whole with no stream after it.
    put(u"vaultfile"_s, u"size-51"_s, valid.left(51));
    put(u"vaultfile"_s, u"size-52-header-only"_s, valid.left(52));
    put(u"vaultfile"_s, u"truncated-stream"_s, valid.left(valid.size() - 5));
    put(u"vaultfile"_s, u"trailing-bytes"_s, valid + QByteArray(16, 'x'));
    Layout layout(json);
    layout.magic = "KOVRA\n\r\x1a";
    put(u"vaultfile"_s, u"bad-magic"_s, layout.bytes());
    layout = Layout(json);
    layout.version = 2;
    put(u"vaultfile"_s, u"version-2"_s, layout.bytes());
    // Length and prefix get the same wrong number, so the two agree and only their value is off.
    // 134217728 is 128 * 1024 * 1024. The cast to int gives the pairs one common type, which the
    // braced list needs.
    for (const auto &[name, n] :
         {std::pair{"length-zero", 0}, std::pair{"length-negative", -1}, std::pair{"length-above-max", 134217729},
          std::pair{"length-max", 134217728}, std::pair{"length-short-by-one", int(json.size() - 1)}}) {
        layout = Layout(json);
        layout.length = n;
        layout.prefix = n;
        put(u"vaultfile"_s, QString::fromLatin1(name), layout.bytes());
    }
    layout = Layout(json);
    layout.prefix = qint32(json.size() + 1);
    put(u"vaultfile"_s, u"prefix-differs"_s, layout.bytes());
    layout = Layout(json);
    // The last of the 32 digest bytes, so a comparison that stops early would miss it.
    layout.flipDigest = 31;
    put(u"vaultfile"_s, u"digest-flipped"_s, layout.bytes());
    layout = Layout(json);
    // Block byte 4 + 12 = 16, beyond the two-byte zlib header, so the damage falls in the
    // compressed data.
    layout.flipStream = 12;
    put(u"vaultfile"_s, u"stream-flipped"_s, layout.bytes());
    // A stream that inflates to more than N: a bomb in miniature.
    layout = Layout(json + QByteArray(4096, ' '));
    // The digest covers the padded text, while both lengths give the size without the 4096 spaces.
    layout.length = qint32(json.size());
    layout.prefix = qint32(json.size());
    put(u"vaultfile"_s, u"stream-longer-than-length"_s, layout.bytes());

    // JSON bodies for the wrapping target.
    const auto body = [](const QString &name, const QByteArray &text) { put(u"vaultjson"_s, name, text); };
    body(u"valid"_s, json);
    // insert replaces the value of an existing key, and wrong is rebuilt before each case, so each
    // of these bodies differs from the valid one in a single member.
    QJsonObject wrong = outer(container());
    wrong.insert(u"version"_s, 2);
    body(u"version-2"_s, compact(wrong));
    wrong = outer(container());
    wrong.insert(u"version"_s, u"1"_s);
    body(u"version-string"_s, compact(wrong));
    wrong = outer(container());
    wrong.insert(u"version"_s, 1.5);
    body(u"version-fraction"_s, compact(wrong));
    wrong = outer(container());
    wrong.insert(u"kind"_s, u"kovra"_s);
    body(u"kind-other"_s, compact(wrong));
    wrong = outer(container());
    wrong.insert(u"format"_s, QJsonArray{u"kovra"_s});
    body(u"format-array"_s, compact(wrong));
    QJsonObject entries = container();
    entries.insert(u"entries"_s, QJsonArray{QJsonObject{{u"title"_s, u"x"_s}}});
    body(u"content-with-entries"_s, compact(outer(entries)));
    QJsonObject plain = envelope();
    plain.insert(u"format"_s, u"kovra-encrypted-2"_s);
    body(u"envelope-format-other"_s, compact(outer(container(plain))));
    QJsonObject model = container();
    model.insert(u"model"_s, u"kovra-vault-1"_s);
    body(u"content-model-document"_s, compact(outer(model)));
    body(u"content-array"_s, compact(outer(QJsonArray{container()})));
    body(u"content-string"_s, compact(outer(u"x"_s)));
    QJsonObject envelopeArray = container();
    envelopeArray.insert(u"envelope"_s, QJsonArray{envelope()});
    body(u"envelope-array"_s, compact(outer(envelopeArray)));
    body(u"top-level-array"_s, QJsonDocument(QJsonArray{outer(container())}).toJson(QJsonDocument::Compact));
    body(u"not-json"_s, "KOVRA");
    body(u"duplicate-keys"_s, "{\"format\":\"kovra\",\"format\":\"x\",\"kind\":\"zafrela\",\"version\":1}");
    body(u"nested-arrays"_s, "{\"content\":" + QByteArray(2000, '[') + QByteArray(2000, ']') + "}");
    // The sorted keys put envelope first inside content, so the first 20 bytes end after "envelop"
    // and the two bytes, which UTF-8 never uses, land inside that key.
    body(u"bad-utf8"_s, json.left(20) + "\xff\xfe" + json.mid(20));
    body(u"spaces-around"_s, " \n" + json + " \n");
}

void instanceSeeds()
{
    const auto line = [](const QString &name, const QByteArray &bytes) { put(u"instance"_s, name, bytes); };
    line(u"no-arguments"_s, VaultInstance::commandLine({}));
    line(u"background"_s, VaultInstance::commandLine({u"--vault-background"_s}));
    line(u"path"_s, VaultInstance::commandLine({u"/home/ana/Documentos/claves.kovault"_s}));
    line(u"path-then-background"_s,
         VaultInstance::commandLine({u"/home/ana/claves.kovault"_s, u"--vault-background"_s}));
    line(u"unicode-path"_s, VaultInstance::commandLine({u"/home/josé/contraseñas \"2024\"\n.kovault"_s}));
    line(u"other-switch"_s, VaultInstance::commandLine({u"--smoke-test"_s, u"x"_s}));
    line(u"not-an-array"_s, "{\"path\":\"/x\"}\n");
    line(u"array-of-numbers"_s, "[1,true,null,{\"a\":[]}]\n");
    line(u"malformed"_s, "[\"/x\",\n");
    line(u"no-line-feed"_s, "[\"/x\"]");
    line(u"empty-line"_s, "\n");
    line(u"two-lines"_s, "[\"/a\"]\n[\"/b\"]\n");
    // The length is passed because the constructor would otherwise stop at the NUL; bracket,
    // quote, /a, NUL, b, quote, bracket and line feed make 9.
    line(u"nul-bytes"_s, QByteArray("[\"/a\0b\"]\n", 9));
    line(u"escaped-surrogates"_s, "[\"\\ud800\\udc00\\ud800\"]\n");
    // Two bytes before the letters and three after them: 2 + 16379 + 3 = 16384, line feed
    // included. The next seed is one byte longer.
    line(u"at-cap"_s, "[\"" + QByteArray(16384 - 5, 'a') + "\"]\n");
    line(u"over-cap"_s, "[\"" + QByteArray(16384 - 4, 'a') + "\"]\n");
}

void browserSeeds()
{
    const auto line = [](const QString &name, const QByteArray &bytes) { put(u"browser"_s, name, bytes); };
    // op and origin go in unescaped, so a backslash in them starts a JSON escape, which
    // escaped-nul relies on. The result ends in a line feed, which no-line-feed chops off.
    const auto request = [](const QByteArray &op, const QByteArray &origin) {
        return "{\"op\":\"" + op + "\",\"origin\":\"" + origin
            + "\",\"requestId\":\"3f2b8c1e-0d4a-4e6b-9a7c-5d1e2f3a4b5c\"}\n";
    };
    line(u"fill"_s, request("fill", "https://example.com"));
    // The literal is split after \xb1 because a hex escape takes in every hex digit that follows,
    // and the "a" is one.
    line(u"save"_s,
         "{\"op\":\"password_save\",\"origin\":\"https://login.example.com/a?b\",\"requestId\":\"r\","
         "\"username\":\"ana\",\"password\":\"contrase\xc3\xb1"
         "a\"}\n");
    line(u"passkey-create"_s,
         "{\"op\":\"passkey_create\",\"origin\":\"https://example.com\",\"options\":"
         "{\"challenge\":\"AAAA\",\"rp\":{\"id\":\"example.com\"}}}\n");
    line(u"passkey-get"_s, request("passkey_get", "https://example.com:8443"));
    line(u"passkey-cancel"_s, request("passkey_cancel", "https://EXAMPLE.com:443/"));
    line(u"ipv6"_s, request("fill", "https://[FE80::1]:8443/x"));
    line(u"internationalised"_s,
         request("fill",
                 "https://B\xc3\x9c"
                 "CHER.de"));
    line(u"ace"_s, request("fill", "https://xn--bcher-kva.de"));
    line(u"trailing-dot"_s, request("fill", "https://example.com."));
    line(u"user-info"_s, request("fill", "https://ana:x@example.com"));
    line(u"http"_s, request("fill", "http://example.com"));
    line(u"other-op"_s, request("Fill", "https://example.com"));
    line(u"no-op"_s, "{\"origin\":\"https://example.com\"}\n");
    line(u"numbers"_s, "{\"op\":1,\"origin\":443}\n");
    line(u"array"_s, "[{\"op\":\"fill\",\"origin\":\"https://example.com\"}]\n");
    line(u"not-utf8"_s, request("fill", "https://ex\xe9mple.com"));
    line(u"nul-byte"_s, QByteArray("{\"op\":\"fill\",\"origin\":\"https://example.com\",\"x\":\"a\0b\"}\n", 55));
    line(u"escaped-nul"_s, request("fill", "https://example.com\\u0000.evil.org"));
    line(u"deep"_s,
         "{\"op\":\"fill\",\"origin\":\"https://example.com\",\"x\":" + QByteArray(3000, '[') + QByteArray(3000, ']')
             + "}\n");
    line(u"after-line-feed"_s, request("fill", "https://example.com") + "{\"op\":\"password_save\"");
    line(u"no-line-feed"_s, request("fill", "https://example.com").chopped(1));
    line(u"empty-line"_s, "\n");
    // A stored address, a line feed and an asked one: site matching.
    line(u"pair-plain"_s, "https://Login.Example.com:8443/a?b\nhttps://login.example.com:8443");
    line(u"pair-other-port"_s, "https://example.com:0443/\nhttps://example.com:443");
    // In the old numeric notation 0x7f is 127 and the last part fills the remaining bytes, so
    // 0x7f.1 means 127.0.0.1.
    line(u"pair-numeric-host"_s, "https://0x7f.1/\nhttps://127.0.0.1");
    line(u"pair-ace"_s,
         "https://xn--bcher-kva.de\nhttps://B\xc3\x9c"
         "CHER.de/x");
    line(u"pair-subdomain"_s, "https://a.example.com\nhttps://example.com");
    // The same digits with the bracket moved: 80 is the last group of the address in the first and
    // the port in the second.
    line(u"pair-ipv6"_s, "https://[1::1:80]\nhttps://[1::1]:80");
    line(u"pair-user"_s, "https://ana@example.com\nhttps://example.com");
    const QByteArray head = "{\"op\":\"fill\",\"origin\":\"https://example.com\",\"pad\":\"";
    // The letters fill what head and the three closing bytes leave, for MaxRequest bytes in all,
    // line feed included; over-cap has one more.
    line(u"at-cap"_s, head + QByteArray(VaultBrowser::MaxRequest - 1 - head.size() - 2, 'a') + "\"}\n");
    line(u"over-cap"_s, head + QByteArray(VaultBrowser::MaxRequest - head.size() - 2, 'a') + "\"}\n");
}

void totpSeeds()
{
    const auto secret = [](const QString &name, const QString &text) { put(u"totp"_s, name, text.toUtf8()); };
    secret(u"bare"_s, u"JBFHX9CSUMMI2IFV"_s);
    secret(u"bare-grouped"_s, u"jbsw y3dp-ehpk 3pxp===="_s);
    secret(u"rfc-sha1"_s, u"otpauth://totp/x?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&digits=8&algorithm=SHA1"_s);
    secret(u"rfc-sha256"_s,
           u"otpauth://totp/x?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA&digits=8&algorithm=sha256"_s);
    secret(u"rfc-sha512"_s,
           u"otpauth://totp/Ej:ana?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"
           "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNA&digits=8&algorithm=SHA512&period=60&issuer=Ej"_s);
    secret(u"hotp"_s, u"otpauth://hotp/x?secret=JBFHX9CSUMMI2IFV&counter=1"_s);
    secret(u"md5"_s, u"otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&algorithm=MD5"_s);
    secret(u"digits-7"_s, u"otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&digits=7"_s);
    secret(u"period-121"_s, u"otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&period=121"_s);
    secret(u"period-overflow"_s, u"otpauth://totp/x?secret=JBFHX9CSUMMI2IFV&period=99999999999999999999"_s);
    // %59%33 is Y3 and %31%35 is 15, so decoding gives the secret of the bare seed and a period of
    // 15.
    secret(u"percent-encoded"_s, u"otpauth://totp/a%20b?secret=JBSW%59%33DPEHPK3PXP&period=%31%35"_s);
    secret(u"capital-prefix"_s, u"OTPAUTH://totp/x?secret=JBFHX9CSUMMI2IFV"_s);
    // Base32 carries 5 bits a character: 15 give 75 bits, short of the 10 bytes that fuzz_totp.cpp
    // demands of an accepted key, while 16 give exactly 80.
    secret(u"fifteen"_s, u"JBSWY3DPEHPK3PX"_s);
    // 17 characters are 85 bits: ten bytes and 5 bits left over. The final 7 stands for 11111, so
    // those bits are set; the A ending the next seed stands for 00000.
    secret(u"seventeen-bad-bits"_s, u"JBWZD3WEERNG3NYJ8"_s);
    secret(u"seventeen-clean"_s, u"JBIQC4DYCQGB3JBMA"_s);
    // 1024 * 5 / 8 = 640 bytes, the largest key fuzz_totp.cpp allows; the next seed is one
    // character longer.
    secret(u"max-length"_s, QString(1024, u'A'));
    secret(u"too-long"_s, QString(1025, u'A'));
    // Full upper-casing turns ß into SS, so these 16 characters would become 17 that all belong to
    // the Base32 alphabet.
    secret(u"special-case-letters"_s, u"jbswy3dpehpk3pxß"_s);
    secret(u"no-secret"_s, u"otpauth://totp/x?issuer=y"_s);
    secret(u"empty"_s, QString());
}

} // namespace

// Returns 2 for a wrong call, 1 if a seed failed and 0 otherwise. The seed functions share only
// root and failed, so their order is free.
int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    root = QString::fromLocal8Bit(argv[1]);
    vaultSeeds();
    instanceSeeds();
    browserSeeds();
    totpSeeds();
    return failed ? 1 : 0;
}
