#include "vault/vaultrows.h"

#include "vault/vaultdocument.h"
#include "vault/vaultkeeper.h"
#include "vault/vaultui.h"

#include <QSet>
#include <QThread>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

// The notes the detail card shows, which scrolls: all of them, up to a
// bound that keeps a pasted book from weighing on every rebuild.
constexpr int NotesPreviewChars = 20000;

QString notesPreview(const QString &notes)
{
    QString shown = notes.left(NotesPreviewChars);
    if (shown.size() < notes.size())
        shown += u'…';
    return shown;
}

// What the detail card shows for a protected field: the same for every
// value, so that not even its length shows.
constexpr char16_t HiddenValue[] = u"••••••••";

// One line per custom field, protected values masked.
QString fieldLines(const QJsonObject &record)
{
    QString lines;
    if (!record.contains(VaultDocument::FieldsKey))
        return lines;
    const QList<VaultDocument::Field> fields = VaultDocument::fields(record);
    for (const VaultDocument::Field &field : fields) {
        if (field.name.isEmpty() && field.value.isEmpty())
            continue;
        if (!lines.isEmpty())
            lines.append(u'\n');
        lines.append(field.name).append(u": "_s);
        lines.append(field.hidden ? QStringView(HiddenValue) : QStringView(field.value));
    }
    return lines;
}

// First guesses at a record's texts, so that the buffers rarely regrow.
constexpr qsizetype TextsPerRecord = 64;
constexpr qsizetype HaystackPerRecord = 64;
constexpr int MaxParts = 4;

} // namespace

QString VaultRows::fold(const QString &text)
{
    QString folded;
    fold(text, folded);
    return folded;
}

void VaultRows::fold(QStringView text, QString &out)
{
    // Most haystacks are plain ASCII: lower case is all their folding, and
    // a refresh folds every record.
    const qsizetype at = out.size();
    out.append(text);
    auto *lowered = reinterpret_cast<char16_t *>(out.data()) + at;
    bool ascii = true;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u >= 0x80) {
            ascii = false;
            break;
        }
        *lowered++ = u >= u'A' && u <= u'Z' ? char16_t(u + 0x20) : u;
    }
    if (ascii)
        return;
    out.truncate(at);
    // Accents come apart from their letters and go; case folds after that.
    const QString decomposed = text.toString().normalized(QString::NormalizationForm_KD);
    QString folded;
    folded.reserve(decomposed.size());
    for (const QChar c : decomposed) {
        if (c.category() != QChar::Mark_NonSpacing)
            folded.append(c);
    }
    out.append(folded.toCaseFolded());
}

namespace {

const QString PasskeyLabel = u"Clave de acceso · "_s;

// The rows of records [from, to).
void prepareRange(const QJsonArray &records, qsizetype from, qsizetype to, VaultRows::Part &part)
{
    part.first = from;
    // Sized once where possible: with freed blocks overwritten, a buffer
    // that regrows pays for every block it leaves behind.
    part.rows.reserve(to - from);
    part.texts.reserve((to - from) * TextsPerRecord);
    part.haystacks.reserve((to - from) * HaystackPerRecord);
    QString &texts = part.texts;
    QString &haystacks = part.haystacks;
    for (qsizetype i = from; i < to; ++i) {
        const QJsonObject record = VaultDocument::record(records, i);
        const QString title = VaultDocument::text(record, "title"_L1);
        const QString username = VaultDocument::text(record, "username"_L1);
        const QString url = VaultDocument::text(record, "url"_L1);
        const QString notes = VaultDocument::text(record, "notes"_L1);
        const bool passkey = VaultDocument::isPasskey(record);
        VaultRows::Row row;
        row.label = texts.size();
        if (passkey)
            texts.append(PasskeyLabel);
        texts.append(title);
        row.username = texts.size();
        texts.append(username);
        row.url = texts.size();
        texts.append(url);
        row.notes = texts.size();
        if (!notes.isEmpty())
            texts.append(notesPreview(notes));
        row.fields = texts.size();
        texts.append(fieldLines(record));
        row.end = texts.size();
        texts.append(VaultDocument::text(record, "folder"_L1));
        row.folderEnd = texts.size();
        // Folded once per rebuild, not per keystroke; the pieces fold as
        // their joined text would.
        row.haystack = haystacks.size();
        // The label as the row shows it is found, prefix and all.
        if (passkey)
            VaultRows::fold(PasskeyLabel, haystacks);
        VaultRows::fold(title, haystacks);
        haystacks.append(u' ');
        VaultRows::fold(username, haystacks);
        haystacks.append(u' ');
        VaultRows::fold(url, haystacks);
        row.haystackEnd = haystacks.size();
        part.rows.append(row);
    }
}

// The rows of records [from, to) in parts made on up to `threads` threads.
QList<VaultRows::Part> prepareParts(const QJsonArray &records, qsizetype from, qsizetype to, int threads)
{
    // A large vault's rows are made in parts on a few threads (an unlock
    // waits for them), and stay in their parts: joining them would cost
    // about as much again. Each thread reads its own copy of the array,
    // which shares the records and changes none of them.
    const qsizetype count = to - from;
    const int most = threads > 0 ? threads : std::clamp(QThread::idealThreadCount(), 1, MaxParts);
    // Below this many records per thread, a thread costs more than it saves.
    const int parts = int(std::clamp<qsizetype>(count / VaultRows::RecordsPerPart, 1, most));
    const auto bound = [from, count, parts](int part) { return from + count * part / parts; };
    QList<VaultRows::Part> made(parts);
    std::vector<std::thread> workers;
    workers.reserve(parts);
    for (int part = 1; part < parts; ++part) {
        VaultRows::Part *into = &made[part];
        try {
            workers.emplace_back(
                [records, into, from = bound(part), to = bound(part + 1)] { prepareRange(records, from, to, *into); });
        } catch (const std::system_error &) {
            prepareRange(records, bound(part), bound(part + 1), *into); // no thread to spare
        }
    }
    prepareRange(records, from, bound(1), made[0]);
    for (std::thread &worker : workers)
        worker.join();
    return made;
}

} // namespace

qsizetype VaultRows::Prepared::size() const
{
    qsizetype size = 0;
    for (const Part &part : parts)
        size += part.rows.size();
    return size;
}

VaultRows::Prepared VaultRows::prepare(const QJsonArray &records, int threads)
{
    Prepared prepared;
    prepared.from = records;
    prepared.parts = prepareParts(records, 0, records.size(), threads);
    return prepared;
}

void VaultRows::Incoming::begin(int count)
{
    parts = std::vector<Part>(size_t(count));
}

void VaultRows::Incoming::add(int part, const QJsonArray &records)
{
    prepareRange(records, 0, records.size(), parts[size_t(part)]);
}

VaultRows::Prepared VaultRows::Incoming::take(const QJsonArray &records)
{
    Prepared prepared;
    qsizetype first = 0;
    for (Part &part : parts) {
        part.first = first;
        first += part.rows.size();
    }
    if (parts.empty() || first != records.size())
        return prepared;
    prepared.from = records;
    prepared.parts.reserve(qsizetype(parts.size()));
    for (Part &part : parts)
        prepared.parts.append(std::move(part));
    parts.clear();
    return prepared;
}

VaultRows::Prepared VaultRows::prepareChange(const QJsonArray &records, int threads) const
{
    if (parts.isEmpty() || source.isEmpty() || records.isEmpty())
        return prepare(records, threads);
    Prepared prepared;
    prepared.from = records;
    // The very records (a refresh): the same rows. Compared at once when
    // the arrays share their data.
    if (records == source) {
        prepared.parts = parts;
        return prepared;
    }
    const auto [head, end] = VaultKeeper::changedRange(source, records);
    const qsizetype shift = records.size() - source.size();
    // The shown rows of records [from, to), numbered as they are now.
    const auto takeOver = [this, &prepared](qsizetype from, qsizetype to, qsizetype by) {
        for (const Part &part : parts) {
            const qsizetype first = std::max(from, part.first);
            const qsizetype last = std::min(to, part.first + part.rows.size());
            if (first >= last)
                continue;
            Part kept;
            kept.first = first + by;
            kept.rows = first == part.first && last == part.first + part.rows.size()
                ? part.rows
                : part.rows.sliced(first - part.first, last - first);
            kept.texts = part.texts;
            kept.haystacks = part.haystacks;
            prepared.parts.append(std::move(kept));
        }
    };
    takeOver(0, head, 0);
    if (head < end)
        prepared.parts.append(prepareParts(records, head, end, threads));
    takeOver(end - shift, source.size(), shift);
    if (prepared.parts.size() > MostPartsKept)
        return prepare(records, threads);
    return prepared;
}

void VaultRows::show(Prepared prepared, const QString &search)
{
    beginResetModel();
    records = prepared.size();
    parts = std::move(prepared.parts);
    source = std::move(prepared.from);
    lastFound.clear();
    shown = matching(search);
    endResetModel();
}

void VaultRows::setCompact(bool on)
{
    if (compact == on)
        return;
    // Every row changes size: the view measures them again.
    beginResetModel();
    compact = on;
    endResetModel();
}

void VaultRows::clear()
{
    beginResetModel();
    parts = QList<Part>();
    records = 0;
    shown = QList<int>();
    source = QJsonArray();
    lastFound.clear();
    endResetModel();
}

QList<int> VaultRows::matching(const QString &search) const
{
    const QString needle = fold(search);
    if (needle.isEmpty()) {
        QList<int> all;
        all.reserve(records);
        for (qsizetype i = 0; i < records; ++i)
            all.append(int(i));
        return all;
    }
    while (!lastFound.isEmpty() && !needle.startsWith(lastFound.constLast().needle))
        lastFound.removeLast();
    if (!lastFound.isEmpty() && lastFound.constLast().needle == needle)
        return lastFound.constLast().records;
    // Among few candidates, each row's haystack is looked at on its own;
    // among many, one scan of every haystack costs less.
    const QList<int> *among = lastFound.isEmpty() ? nullptr : &lastFound.constLast().records;
    QList<int> found = among && among->size() <= records / 4 ? within(*among, needle) : scan(needle);
    if (lastFound.size() == MostFound)
        lastFound.removeFirst();
    lastFound.append({needle, found});
    return found;
}

namespace {

// The records of these parts whose haystack holds the needle, in order.
void scanParts(const QList<VaultRows::Part> &parts, qsizetype from, qsizetype to, QStringView needle, QList<int> &found)
{
    // One pass over each part's haystacks, which lie end to end: a
    // vectorised scan for the first character, the rest compared where it
    // is found, and the remainder of a row skipped once the row is found.
    // A match must lie inside one row's haystack.
    const QChar first = needle.front();
    const QStringView rest = needle.sliced(1);
    for (qsizetype p = from; p < to; ++p) {
        const VaultRows::Part &part = parts.at(p);
        if (part.rows.isEmpty())
            continue;
        // A part cut from another covers only some of its haystacks.
        const QStringView all = QStringView(part.haystacks).first(part.rows.back().haystackEnd);
        qsizetype row = 0;
        for (qsizetype at = all.indexOf(first, part.rows.front().haystack); at >= 0; at = all.indexOf(first, at)) {
            while (part.rows.at(row).haystackEnd <= at)
                ++row;
            const qsizetype end = part.rows.at(row).haystackEnd;
            if (at + needle.size() <= end && all.sliced(at + 1, rest.size()) == rest) {
                found.append(int(part.first + row));
                if (++row == part.rows.size())
                    break;
                at = end;
            } else {
                ++at;
            }
        }
    }
}

// Below this many records a scan stays on one thread.
constexpr qsizetype ScanAlone = 2 * VaultRows::RecordsPerPart;

} // namespace

QList<int> VaultRows::scan(const QString &needle) const
{
    // A large vault's parts are scanned on a few threads, each its run of
    // parts, and the finds joined in order.
    const int most = std::clamp(QThread::idealThreadCount(), 1, MaxParts);
    const int groups = records < ScanAlone ? 1 : int(std::min<qsizetype>(most, parts.size()));
    // Runs of parts of about equal row counts.
    std::vector<qsizetype> bounds{0};
    qsizetype rows = 0;
    for (qsizetype p = 0; p < parts.size(); ++p) {
        rows += parts.at(p).rows.size();
        if (qsizetype(bounds.size()) < groups && rows * groups >= records * qsizetype(bounds.size()))
            bounds.push_back(p + 1);
    }
    while (qsizetype(bounds.size()) <= groups)
        bounds.push_back(parts.size());
    std::vector<QList<int>> finds(static_cast<size_t>(groups));
    std::vector<std::thread> workers;
    for (int g = 1; g < groups; ++g) {
        try {
            workers.emplace_back([this, &needle, &finds, &bounds, g] {
                scanParts(parts, bounds[size_t(g)], bounds[size_t(g) + 1], needle, finds[size_t(g)]);
            });
        } catch (const std::system_error &) {
            scanParts(parts, bounds[size_t(g)], bounds[size_t(g) + 1], needle, finds[size_t(g)]);
        }
    }
    scanParts(parts, bounds[0], bounds[1], needle, finds[0]);
    for (std::thread &worker : workers)
        worker.join();
    if (groups == 1)
        return std::move(finds[0]);
    QList<int> found;
    qsizetype total = 0;
    for (const QList<int> &some : finds)
        total += some.size();
    found.reserve(total);
    for (const QList<int> &some : finds)
        found.append(some);
    return found;
}

QList<int> VaultRows::within(const QList<int> &candidates, const QString &needle) const
{
    QList<int> found;
    qsizetype p = 0;
    for (const int record : candidates) {
        while (parts.at(p).first + parts.at(p).rows.size() <= record)
            ++p;
        const Part &part = parts.at(p);
        const Row &row = part.rows.at(record - part.first);
        if (QStringView(part.haystacks).sliced(row.haystack, row.haystackEnd - row.haystack).contains(needle))
            found.append(record);
    }
    return found;
}

void VaultRows::setShown(QList<int> next)
{
    if (next == shown)
        return;
    // A layout change, not a reset: the view keeps its scroll position and
    // the current row follows its record.
    Q_EMIT layoutAboutToBeChanged();
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex &index : before) {
        const int record = shown.value(index.row(), -1);
        const auto at = std::lower_bound(next.cbegin(), next.cend(), record);
        after.append(at != next.cend() && *at == record ? createIndex(int(at - next.cbegin()), 0) : QModelIndex());
    }
    shown = std::move(next);
    changePersistentIndexList(before, after);
    Q_EMIT layoutChanged();
}

const VaultRows::Part &VaultRows::partOf(qsizetype record) const
{
    qsizetype part = parts.size() - 1;
    while (parts.at(part).first > record)
        --part;
    return parts.at(part);
}

int VaultRows::record(int row) const
{
    return row >= 0 && row < shown.size() ? shown.at(row) : -1;
}

int VaultRows::row(int record) const
{
    const auto at = std::lower_bound(shown.cbegin(), shown.cend(), record);
    return at != shown.cend() && *at == record ? int(at - shown.cbegin()) : -1;
}

QStringView VaultRows::folder(int record) const
{
    if (record < 0 || record >= records)
        return {};
    const Part &part = partOf(record);
    const Row &row = part.rows.at(record - part.first);
    return QStringView(part.texts).sliced(row.end, row.folderEnd - row.end);
}

QStringList VaultRows::folders() const
{
    QSet<QStringView> seen;
    QStringList names;
    for (const Part &part : parts) {
        for (const Row &row : part.rows) {
            const QStringView name = QStringView(part.texts).sliced(row.end, row.folderEnd - row.end);
            if (!name.isEmpty() && !seen.contains(name)) {
                seen.insert(name);
                names.append(name.toString());
            }
        }
    }
    return names;
}

int VaultRows::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(shown.size());
}

QVariant VaultRows::data(const QModelIndex &index, int role) const
{
    const int at = record(index.row());
    if (!index.isValid() || at < 0)
        return {};
    const Part &part = partOf(at);
    const Row &row = part.rows.at(at - part.first);
    const auto text = [&part](qsizetype from, qsizetype to) { return QStringView(part.texts).sliced(from, to - from); };
    switch (role) {
    case Qt::DisplayRole:
        if (compact) {
            QString line = text(row.label, row.username).toString();
            if (row.username < row.url)
                line.append(u" · "_s).append(text(row.username, row.url));
            return line;
        }
        return text(row.label, row.username).toString().append(u'\n').append(text(row.username, row.url));
    case VaultUI::DetailTitleRole: return text(row.label, row.username).toString();
    case VaultUI::DetailInfoRole: {
        QString info = text(row.username, row.url).toString().append(u'\n').append(text(row.url, row.notes));
        if (row.notes < row.fields)
            info.append(u"\n\n"_s).append(text(row.notes, row.fields));
        if (row.fields < row.end)
            info.append(u"\n\n"_s).append(text(row.fields, row.end));
        return info;
    }
    case RecordRole: return at;
    default: return {};
    }
}
