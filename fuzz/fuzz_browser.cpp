// The browser channel's request line: whatever a local peer sends, the
// capped first-line reader judges it the same way at once or in parts, a
// request that reaches the handler has an allowed op and an origin that is
// its own normal form, and site matching agrees with the origin rule.
#include "fuzzcheck.h"

#include "browser/vaultbrowser.h"
#include "platform/vaultlinereader.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>

using namespace Qt::StringLiterals;
using State = VaultLineReader::State;

namespace {

bool allowedOp(const QString &op)
{
    return op == u"fill"_s || op == u"password_save"_s || op == u"passkey_create"_s || op == u"passkey_get"_s
        || op == u"passkey_cancel"_s;
}

// A normalised origin: https, a lower-case host, nothing after it but a
// port, and a fixed point of the rule.
void checkOrigin(const QString &origin)
{
    FUZZ_CHECK(origin.startsWith(u"https://"_s));
    FUZZ_CHECK(origin == origin.toLower());
    const QString rest = origin.mid(8);
    FUZZ_CHECK(!rest.isEmpty());
    FUZZ_CHECK(!rest.contains(u'/') && !rest.contains(u'?') && !rest.contains(u'#') && !rest.contains(u'@'));
    FUZZ_CHECK(VaultBrowser::origin(origin) == origin);
    FUZZ_CHECK(VaultBrowser::matches(QJsonObject{{u"url"_s, origin}}, origin));
}

void checkLine(QByteArrayView line)
{
    QJsonObject request;
    const bool accepted = VaultBrowser::admissible(line, false, request);
    QJsonObject vexoRequest;
    const bool vexoAccepted = VaultBrowser::admissible(line, true, vexoRequest);
    FUZZ_CHECK(request == vexoRequest);
    // Vexo may send less, never more.
    FUZZ_CHECK(!vexoAccepted || accepted);
    if (vexoAccepted)
        FUZZ_CHECK(request.value(u"op"_s).toString() == u"fill"_s);
    if (!accepted)
        return;
    FUZZ_CHECK(!line.contains('\0'));
    FUZZ_CHECK(allowedOp(request.value(u"op"_s).toString()));
    const QString raw = request.value(u"origin"_s).toString();
    const QString origin = VaultBrowser::origin(raw);
    FUZZ_CHECK(!origin.isEmpty());
    checkOrigin(origin);
    FUZZ_CHECK(VaultBrowser::matches(QJsonObject{{u"url"_s, raw}}, origin));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray buffer(reinterpret_cast<const char *>(data), qsizetype(size));
    qsizetype length = -1;
    const State state = VaultLineReader::first(buffer, VaultBrowser::MaxRequest, length);
    const qsizetype feed = buffer.indexOf('\n');
    if (buffer.size() > VaultBrowser::MaxRequest) {
        FUZZ_CHECK(state == State::TooLong);
    } else if (feed < 0) {
        FUZZ_CHECK(state == State::Incomplete);
    } else {
        FUZZ_CHECK(state == State::Complete);
        FUZZ_CHECK(length == feed);
        // What arrives in two reads is judged as the whole.
        const qsizetype at = size > 0 ? qsizetype(data[0]) * buffer.size() / 256 : 0;
        qsizetype parted = -1;
        State first = VaultLineReader::first(buffer.left(at), VaultBrowser::MaxRequest, parted);
        if (first == State::Incomplete)
            first = VaultLineReader::first(buffer, VaultBrowser::MaxRequest, parted);
        FUZZ_CHECK(first == State::Complete);
        FUZZ_CHECK(parted == length);
        checkLine(QByteArrayView(buffer.constData(), length));
    }

    // The same bytes as a stored address and, after the first line feed,
    // an asked one: whatever normalises is a normal form, and a record
    // matches exactly when both normalise to the same origin (the matcher
    // tells plain addresses apart without the URL parser).
    const QString stored = QString::fromUtf8(buffer.left(feed < 0 ? buffer.size() : feed));
    const QString asked = feed < 0 ? QString() : QString::fromUtf8(buffer.mid(feed + 1));
    const QString origin = VaultBrowser::origin(stored);
    const QString wanted = VaultBrowser::origin(asked);
    if (!origin.isEmpty()) {
        checkOrigin(origin);
        FUZZ_CHECK(VaultBrowser::matches(QJsonObject{{u"url"_s, stored}}, origin));
        FUZZ_CHECK(VaultBrowser::matches(QJsonObject{{u"urls"_s, QJsonArray{7, stored}}}, origin));
    }
    if (!wanted.isEmpty())
        checkOrigin(wanted);
    FUZZ_CHECK(VaultBrowser::matches(QJsonObject{{u"url"_s, stored}}, asked)
               == (!wanted.isEmpty() && origin == wanted));
    // The quick reading of a plain address (the fill's index files records
    // by it) never names another origin than the rule's.
    const QString plain = VaultBrowser::plainOrigin(stored);
    FUZZ_CHECK(plain.isEmpty() || origin.isEmpty() || plain == origin);
    return 0;
}
