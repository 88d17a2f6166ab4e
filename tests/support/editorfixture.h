#pragma once

#include "storage/bridge.h"
#include "vault/vaulteditor.h"
#include "vault/vaultrows.h"

#include "fakeengine.h"
#include "testsupport.h"

#include <QApplication>
#include <QInputDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QListView>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

// Shared by the editor's test programs: sealed containers made by the real
// engine, and a scripted answerer for the editor's modal dialogs.
namespace EditorFixture {

using namespace Qt::StringLiterals;

inline const QString Password = u"correcto-caballo-batería"_s;

// A null answer rejects the input dialog.
struct Dialogs
{
    QStringList inputs;
    QStringList labels;
    QStringList messages;
    QMessageBox::StandardButton question = QMessageBox::Yes;
    std::function<void(QWidget *)> during; // runs on a dialog before it is answered
    std::function<void()> stop;

    Dialogs()
    {
        stop = TestSupport::onEveryModal([this](QWidget *modal, int) { answer(modal); });
    }
    explicit Dialogs(QStringList answers)
        : Dialogs()
    {
        inputs = std::move(answers);
    }
    ~Dialogs() { stop(); }
    Dialogs(const Dialogs &) = delete;
    Dialogs &operator=(const Dialogs &) = delete;

    void answer(QWidget *modal)
    {
        if (during) {
            QPointer<QWidget> guard(modal);
            during(modal);
            if (!guard || !guard->isVisible())
                return;
        }
        if (auto *input = qobject_cast<QInputDialog *>(modal)) {
            labels << input->labelText();
            const QString text = inputs.isEmpty() ? QString() : inputs.takeFirst();
            if (text.isNull())
                input->reject();
            else
                TestSupport::acceptInput(input, text);
        } else if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            messages << box->text();
            if (box->button(QMessageBox::Yes))
                TestSupport::pressButton(box, question);
            else
                TestSupport::pressButton(box, QMessageBox::Ok);
        } else if (auto *dialog = qobject_cast<QDialog *>(modal)) {
            dialog->reject();
        }
    }
};

inline QJsonObject seal(const QJsonArray &records, const QString &password = Password,
                        const QString &model = u"kovra-vault-1"_s)
{
    const QJsonObject request{
        {u"op"_s, u"native_encrypt"_s},
        {u"password"_s, password},
        {u"document"_s, QJsonObject{{u"model"_s, model}, {u"entries"_s, records}}},
    };
    QJsonObject reply;
    QString error;
    if (!bridge(request, reply, error))
        qWarning("engine refused to seal: %s", qPrintable(error));
    return reply.value(u"envelope"_s).toObject();
}

inline QJsonObject container(const QJsonObject &envelope, const QJsonValue &vaultId)
{
    QJsonObject result{{u"model"_s, u"kovra-vault-container-1"_s}, {u"envelope"_s, envelope}};
    if (!vaultId.isUndefined())
        result.insert(u"vaultId"_s, vaultId);
    return result;
}

inline QJsonObject record(const QString &title, const QString &username = {}, const QString &url = {},
                          const QString &password = {})
{
    return QJsonObject{{u"title"_s, title}, {u"username"_s, username}, {u"url"_s, url}, {u"password"_s, password}};
}

// Restores a container holding these records and unlocks it.
inline bool open(VaultEditor &editor, const QJsonArray &records, const QString &password = Password)
{
    QString error;
    if (!editor.restore(container(seal(records, password), u"0b0e5c1e-5d8c-4f7e-9a6b-2b1c3d4e5f60"_s), error))
        return false;
    return editor.unlock(password, error);
}

inline QPushButton *command(VaultEditor &editor, const QString &name)
{
    const auto buttons = editor.findChildren<QPushButton *>();
    for (QPushButton *button : buttons)
        if (button->property("commandName").toString() == name)
            return button;
    return nullptr;
}

inline QListView *list(VaultEditor &editor)
{
    return editor.findChild<QListView *>(u"vaultCredentials"_s);
}

// The rows on screen, as the records they show.
inline QList<int> shownRecords(VaultEditor &editor)
{
    QList<int> shown;
    const QAbstractItemModel *rows = list(editor)->model();
    for (int i = 0; i < rows->rowCount(); ++i)
        shown << rows->index(i, 0).data(VaultRows::RecordRole).toInt();
    return shown;
}

inline QStringList rowTexts(VaultEditor &editor)
{
    QStringList texts;
    const QAbstractItemModel *rows = list(editor)->model();
    for (int i = 0; i < rows->rowCount(); ++i)
        texts << rows->index(i, 0).data().toString();
    return texts;
}

inline int rowCount(VaultEditor &editor)
{
    return list(editor)->model()->rowCount();
}

// The index of the row showing the record; invalid when none does.
inline QModelIndex rowOf(VaultEditor &editor, int record)
{
    const QAbstractItemModel *rows = list(editor)->model();
    for (int i = 0; i < rows->rowCount(); ++i) {
        const QModelIndex index = rows->index(i, 0);
        if (index.data(VaultRows::RecordRole).toInt() == record)
            return index;
    }
    return {};
}

// Makes the row showing the record current, as a click would; -1 (or a
// record not shown) leaves no row current.
inline void select(VaultEditor &editor, int record)
{
    list(editor)->setCurrentIndex(rowOf(editor, record));
}

// The record the current row shows, -1 for none.
inline int currentRecord(VaultEditor &editor)
{
    const QModelIndex current = list(editor)->currentIndex();
    return current.isValid() ? current.data(VaultRows::RecordRole).toInt() : -1;
}

// What the row showing the record carries under the role; null when no row shows it.
inline QVariant rowData(VaultEditor &editor, int record, int role = Qt::DisplayRole)
{
    return rowOf(editor, record).data(role);
}

inline QTimer *timer(VaultEditor &editor, const QString &name)
{
    return editor.findChild<QTimer *>(name);
}

inline QString openError(const QJsonObject &envelope, const QString &password)
{
    const QJsonObject request{{u"op"_s, u"native_decrypt"_s}, {u"password"_s, password}, {u"envelope"_s, envelope}};
    QJsonObject reply;
    QString error;
    return bridge(request, reply, error) ? QString() : error;
}

} // namespace EditorFixture
