#pragma once

#include <QAbstractListModel>
#include <QJsonArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <vector>

// The credential list's rows: per record its label and the texts of the
// detail card, and its search text folded once; the view shows only the
// records the current search finds, so it never hides a row of its own.
// View rows map to record indices here and nowhere else.
class VaultRows : public QAbstractListModel
{
public:
    // The record index a row shows (an int).
    static constexpr int RecordRole = Qt::UserRole + 3;
    // The fewest records a part is made of.
    static constexpr qsizetype RecordsPerPart = 8192;

    // Where a record's texts sit in its part's buffers: few large blocks
    // rather than several small ones per record, which a vault of tens of
    // thousands of records would allocate and free by the hundred thousand.
    struct Row
    {
        qsizetype label, username, url, notes, fields, end;
        qsizetype haystack, haystackEnd;
        qsizetype folderEnd; // the folder's name lies from end to here
    };
    // The rows of consecutive records from `first` on, made on one thread.
    // After a change a part may hold only a run of the rows its buffers were
    // made for, sharing the buffers with the part it was cut from.
    struct Part
    {
        qsizetype first = 0;
        QList<Row> rows;
        QString texts; // label, user name, url, notes preview, custom fields and folder of each record
        QString haystacks; // folded title, user name and url of each record, end to end
    };
    // Rows made from records, possibly ahead of the rebuild that shows them.
    struct Prepared
    {
        QJsonArray from;
        QList<Part> parts;
        qsizetype size() const;
    };
    // Made on up to `threads` threads; 0: as many as the machine runs at
    // once, up to four.
    static Prepared prepare(const QJsonArray &records, int threads = 0);
    // Rows made part by part as the records come in (an unlock's parse),
    // each part on the thread that brings it: begin(n) before parts 0 to
    // n-1 come, begin(0) when none so far counts.
    class Incoming
    {
    public:
        void begin(int count);
        // Any thread; each part once.
        void add(int part, const QJsonArray &records);
        // The rows, when they are exactly those of records; none otherwise.
        Prepared take(const QJsonArray &records);

    private:
        std::vector<Part> parts;
    };
    // The rows of records that differ from those shown in one run of
    // changed, inserted or removed records (an edit, a deletion, an
    // import): the rows of the others are taken over and only the run's
    // are made. All are made anew when the parts would grow too many.
    Prepared prepareChange(const QJsonArray &records, int threads = 0) const;
    // The most parts a change leaves before the rows are made anew.
    static constexpr qsizetype MostPartsKept = 24;
    // Case and accents set aside, so that "cafe" finds "Café".
    static QString fold(const QString &text);
    // Appends the folded text.
    static void fold(QStringView text, QString &out);

    using QAbstractListModel::QAbstractListModel;

    // Takes the rows over (a reset), shown as the search text asks.
    void show(Prepared prepared, const QString &search);
    void clear();
    // The records the search text finds, in record order.
    QList<int> matching(const QString &search) const;
    // Shows these records (as matching() gives them): the rows whose record
    // stays shown keep their persistent indexes, the others lose them.
    void setShown(QList<int> shown);
    // One line per row, "título · usuario", instead of two.
    void setCompact(bool on);
    bool isCompact() const { return compact; }

    qsizetype recordCount() const { return records; }
    // -1 for a row out of range.
    int record(int row) const;
    // -1 when the record is not shown.
    int row(int record) const;
    // The record's "folder", empty out of range.
    QStringView folder(int record) const;
    // Every folder some record is in, once each, in no particular order.
    QStringList folders() const;
    // Whether the rows are made from exactly these records.
    bool shows(const QJsonArray &records) const { return !parts.isEmpty() && source == records; }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;

private:
    bool compact = false;
    const Part &partOf(qsizetype record) const;
    // What folded needles found, each needle the one before it and more: a
    // query typed on looks only among what its prefix found, one taken back
    // finds its prefix's result again. Emptied whenever the rows change.
    struct Found
    {
        QString needle;
        QList<int> records;
    };
    mutable QList<Found> lastFound;
    static constexpr qsizetype MostFound = 32;
    QList<int> scan(const QString &needle) const;
    QList<int> within(const QList<int> &candidates, const QString &needle) const;

    QList<Part> parts;
    qsizetype records = 0;
    QList<int> shown;
    // The records the rows were made from, so that a change is told apart.
    QJsonArray source;
};
