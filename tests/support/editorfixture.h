#pragma once

#include "storage/bridge.h"
#include "vault/vaulteditor.h"

#include "fakeengine.h"
#include "testsupport.h"

#include <QApplication>
#include <QInputDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QListWidget>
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

inline QListWidget *list(VaultEditor &editor)
{
    return editor.findChild<QListWidget *>();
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
