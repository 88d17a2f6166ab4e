// The single-instance channel's line handling: whatever a local peer sends,
// the buffer is judged the same way whether it arrived at once or in parts,
// and anything forwarded by a second start comes through unchanged.
#include "fuzzcheck.h"

#include "app/vaultinstance.h"

#include <QByteArray>
#include <QStringList>

#include <cstdint>

using namespace Qt::StringLiterals;
using VaultInstance::Line;

namespace {

// What the read handler sees when the bytes arrive in two reads: the
// first part alone, then the whole buffer if the first was incomplete.
Line inTwoReads(const QByteArray &buffer, qsizetype split, QStringList &arguments)
{
    const Line first = VaultInstance::take(buffer.left(split), arguments);
    if (first != Line::Incomplete)
        return first;
    return VaultInstance::take(buffer, arguments);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray buffer(reinterpret_cast<const char *>(data), qsizetype(size));
    QStringList arguments{u"before"_s};
    const Line line = VaultInstance::take(buffer, arguments);

    const qsizetype feed = buffer.indexOf('\n');
    if (buffer.size() > VaultInstance::MaxBuffered) {
        FUZZ_CHECK(line == Line::TooLong);
    } else if (feed < 0) {
        FUZZ_CHECK(line == Line::Incomplete);
    } else {
        FUZZ_CHECK(line == Line::Complete);
        // Bytes after the first line feed never count.
        QStringList firstLineOnly{u"before"_s};
        FUZZ_CHECK(VaultInstance::take(buffer.left(feed + 1), firstLineOnly) == Line::Complete);
        FUZZ_CHECK(firstLineOnly == arguments);
    }

    if (line == Line::Complete && size > 0) {
        QStringList split{u"before"_s};
        const qsizetype at = qsizetype(data[0]) * buffer.size() / 256;
        const Line parts = inTwoReads(buffer, at, split);
        // A line complete within the cap is complete in parts as well.
        FUZZ_CHECK(parts == Line::Complete);
        FUZZ_CHECK(split == arguments);
    }

    // Whatever came out, a second start forwarding these arguments delivers
    // exactly them, as long as its line fits.
    if (line == Line::Complete) {
        const QByteArray forwarded = VaultInstance::commandLine(arguments);
        FUZZ_CHECK(forwarded.endsWith('\n'));
        FUZZ_CHECK(forwarded.count('\n') == 1);
        QStringList received;
        const Line back = VaultInstance::take(forwarded, received);
        if (forwarded.size() <= VaultInstance::MaxBuffered) {
            FUZZ_CHECK(back == Line::Complete);
            FUZZ_CHECK(received == arguments);
        } else {
            FUZZ_CHECK(back == Line::TooLong);
        }
    }
    return 0;
}
