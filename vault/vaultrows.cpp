#include "vault/vaultrows.h"

#include "app/vaultui.h"
#include "vault/vaultdocument.h"

#include <algorithm>
#include <utility>

using namespace Qt::StringLiterals;

namespace {

// The notes the detail card shows: a few lines, so a long note never
// stretches the window.
constexpr int NotesPreviewLines = 8;
constexpr int NotesPreviewChars = 400;

QString notesPreview(const QString &notes)
{
    QString shown = notes.section(u'\n', 0, NotesPreviewLines - 1).left(NotesPreviewChars);
    if (shown.size() < notes.size())
        shown += u'…';
    return shown;
}

// First guesses at a record's texts, so that the buffers rarely regrow.
constexpr qsizetype TextsPerRecord = 96;
constexpr qsizetype HaystackPerRecord = 64;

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

VaultRows::Prepared VaultRows::prepare(const QJsonArray &records)
{
    Prepared prepared;
    prepared.from = records;
    // Sized once where possible: with freed blocks overwritten, a buffer
    // that regrows pays for every block it leaves behind.
    const qsizetype count = records.size();
    prepared.rows.reserve(count);
    prepared.texts.reserve(count * TextsPerRecord);
    prepared.haystacks.reserve(count * HaystackPerRecord);
    QString &texts = prepared.texts;
    QString &haystacks = prepared.haystacks;
    for (qsizetype i = 0; i < count; ++i) {
        const QJsonObject record = VaultDocument::record(records, i);
        const QString title = VaultDocument::text(record, "title"_L1);
        const QString username = VaultDocument::text(record, "username"_L1);
        const QString url = VaultDocument::text(record, "url"_L1);
        const QString notes = VaultDocument::text(record, "notes"_L1);
        Row row;
        row.label = texts.size();
        if (VaultDocument::isPasskey(record))
            texts.append(u"Clave de acceso · "_s);
        texts.append(title);
        row.username = texts.size();
        texts.append(username);
        row.url = texts.size();
        texts.append(url);
        row.notes = texts.size();
        if (!notes.isEmpty())
            texts.append(notesPreview(notes));
        row.end = texts.size();
        // Folded once per rebuild, not per keystroke; the pieces fold as
        // their joined text would.
        row.haystack = haystacks.size();
        fold(title, haystacks);
        haystacks.append(u' ');
        fold(username, haystacks);
        haystacks.append(u' ');
        fold(url, haystacks);
        row.haystackEnd = haystacks.size();
        prepared.rows.append(row);
    }
    return prepared;
}

void VaultRows::show(Prepared prepared, const QString &search)
{
    beginResetModel();
    rows = std::move(prepared.rows);
    texts = std::move(prepared.texts);
    haystacks = std::move(prepared.haystacks);
    shown = match(search);
    endResetModel();
}

void VaultRows::clear()
{
    beginResetModel();
    rows = QList<Row>();
    texts = QString();
    haystacks = QString();
    shown = QList<int>();
    endResetModel();
}

QList<int> VaultRows::match(const QString &search) const
{
    QList<int> found;
    found.reserve(rows.size());
    const QString needle = fold(search);
    if (needle.isEmpty()) {
        for (qsizetype i = 0; i < rows.size(); ++i)
            found.append(int(i));
        return found;
    }
    // One pass over all haystacks, which lie end to end: a vectorised scan
    // for the first character, the rest compared where it is found, and the
    // remainder of a row skipped once the row is found. A match must lie
    // inside one row's haystack.
    const QStringView all(haystacks);
    const QChar first = needle.front();
    const QStringView rest = QStringView(needle).sliced(1);
    qsizetype row = 0;
    for (qsizetype at = all.indexOf(first); at >= 0; at = all.indexOf(first, at)) {
        while (rows.at(row).haystackEnd <= at)
            ++row;
        const qsizetype end = rows.at(row).haystackEnd;
        if (at + needle.size() <= end && all.sliced(at + 1, rest.size()) == rest) {
            found.append(int(row));
            if (++row == rows.size())
                break;
            at = end;
        } else {
            ++at;
        }
    }
    return found;
}

void VaultRows::setShown(QList<int> next)
{
    if (next == shown)
        return;
    // A layout change, not a reset: the view keeps its scroll position and
    // the current row follows its record.
    Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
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
    Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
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

int VaultRows::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(shown.size());
}

QVariant VaultRows::data(const QModelIndex &index, int role) const
{
    const int at = record(index.row());
    if (!index.isValid() || at < 0)
        return {};
    const Row &row = rows.at(at);
    switch (role) {
    case Qt::DisplayRole:
        return text(row.label, row.username).toString().append(u'\n').append(text(row.username, row.url));
    case VaultUI::DetailTitleRole: return text(row.label, row.username).toString();
    case VaultUI::DetailInfoRole: {
        QString info = text(row.username, row.url).toString().append(u'\n').append(text(row.url, row.notes));
        if (row.notes < row.end)
            info.append(u"\n\n"_s).append(text(row.notes, row.end));
        return info;
    }
    case RecordRole: return at;
    default: return {};
    }
}
