#pragma once

#include <QAbstractListModel>
#include <QJsonArray>
#include <QList>
#include <QString>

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
    };
    // The rows of consecutive records from `first` on, made on one thread.
    struct Part
    {
        qsizetype first = 0;
        QList<Row> rows;
        QString texts; // label, user name, url, notes preview and custom fields of each record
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

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;

private:
    bool compact = false;
    const Part &partOf(qsizetype record) const;

    QList<Part> parts;
    qsizetype records = 0;
    QList<int> shown;
};
