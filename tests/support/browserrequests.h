#pragma once

#include "support/editorfixture.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QList>
#include <QStringList>
#include <QTest>
#include <QTimer>

#include <functional>

// Shared by the tests of the editor's browser requests (fill, save,
// passkeys): the requests and replies on the wire, a scripted answerer for
// the request dialogs, and what may happen while such a dialog is open.
namespace BrowserRequests {

using namespace Qt::StringLiterals;

inline const QString Site = u"https://example.com"_s;
inline const QString RequestId = u"5f0c8a2e-3b1d-4c6e-9a7f-0123456789ab"_s;
inline const QJsonObject Ok{{u"ok"_s, true}};

// A refusal; `errorName` is the DOMException it names for the site.
inline QJsonObject failed(const QString &error, const QString &errorName = {})
{
    QJsonObject reply{{u"ok"_s, false}, {u"error"_s, error}};
    if (!errorName.isEmpty())
        reply.insert(u"errorName"_s, errorName);
    return reply;
}

inline QJsonObject cancelRequest(const QString &origin = Site, const QString &id = RequestId)
{
    return QJsonObject{{u"op"_s, u"passkey_cancel"_s}, {u"origin"_s, origin}, {u"requestId"_s, id}};
}

inline QJsonObject replyOf(const QByteArray &line)
{
    return QJsonDocument::fromJson(line.trimmed()).object();
}

inline QByteArray wire(const QJsonObject &request)
{
    return QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n';
}

// The field of a form row, by the row's label.
inline QWidget *field(QDialog *dialog, const QString &row)
{
    auto *form = qobject_cast<QFormLayout *>(dialog->layout());
    for (int i = 0; form && i < form->rowCount(); ++i) {
        QLayoutItem *label = form->itemAt(i, QFormLayout::LabelRole);
        QLayoutItem *value = form->itemAt(i, QFormLayout::FieldRole);
        if (label && value && qobject_cast<QLabel *>(label->widget())
            && qobject_cast<QLabel *>(label->widget())->text() == row)
            return value->widget();
    }
    return nullptr;
}

// The choices of the combo box in the form row of that label.
inline QStringList choices(QDialog *dialog, const QString &row)
{
    QStringList texts;
    if (auto *combo = qobject_cast<QComboBox *>(field(dialog, row)))
        for (int i = 0; i < combo->count(); ++i)
            texts << combo->itemText(i);
    return texts;
}

// Answers every request dialog with act and keeps what each one showed:
// its title and the choices of its `choiceRow`.
struct Answerer
{
    std::function<void(QDialog *)> act;
    QStringList titles;
    QList<QStringList> offered;
    std::function<void()> stop;

    Answerer(const QString &choiceRow, std::function<void(QDialog *)> answer)
        : act(std::move(answer))
    {
        stop = TestSupport::onEveryModal([this, choiceRow](QWidget *modal, int) {
            auto *dialog = qobject_cast<QDialog *>(modal);
            if (!dialog)
                return;
            titles << dialog->windowTitle();
            offered << choices(dialog, choiceRow);
            act(dialog);
        });
    }
    ~Answerer() { stop(); }
    Answerer(const Answerer &) = delete;
    Answerer &operator=(const Answerer &) = delete;
};

// What happens while a request's dialog is open. Only an OK with the vault
// still open under the same lock and no cancel counts.
enum class During { UserCancels, Closed, Locked, LockStateThenOk, RelockedThenOk, BrowserCancels, Expired };

// The table's rows, with whether the vault is open afterwards.
inline void afterDialogRows()
{
    QTest::addColumn<During>("during");
    QTest::addColumn<bool>("unlockedAfter");
    QTest::addRow("cancelled by the user") << During::UserCancels << true;
    QTest::addRow("closed") << During::Closed << true;
    QTest::addRow("locked") << During::Locked << false;
    // The state of a lock, with the dialog still open for the OK.
    QTest::addRow("locked, then OK") << During::LockStateThenOk << false;
    QTest::addRow("locked and unlocked, then OK") << During::RelockedThenOk << true;
    QTest::addRow("cancelled by the browser") << During::BrowserCancels << true;
    QTest::addRow("a minute passed") << During::Expired << true;
}

// Does `during` to the editor and its open dialog (the request's id and
// origin are RequestId and Site); `ok` answers the dialog as the user would.
// The reply to the browser's cancel, when it sent one.
inline QJsonObject happen(During during, VaultEditor &editor, QDialog *dialog, const std::function<void(QDialog *)> &ok)
{
    QString error;
    switch (during) {
    case During::UserCancels: dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Cancel)->click(); break;
    case During::Closed: dialog->close(); break;
    case During::Locked: editor.lock(); break;
    case During::LockStateThenOk:
        editor.keeper().lock();
        ok(dialog);
        break;
    case During::RelockedThenOk:
        editor.keeper().lock();
        if (!editor.keeper().unlock(EditorFixture::Password, error))
            qWarning("unlock failed: %s", qPrintable(error));
        ok(dialog);
        break;
    case During::BrowserCancels: return editor.browserInteraction(cancelRequest());
    case During::Expired: {
        const auto timers = dialog->findChildren<QTimer *>();
        for (QTimer *expiry : timers)
            if (expiry->interval() == 60000)
                expiry->start(1); // the minute, now
        break;
    }
    }
    return {};
}

} // namespace BrowserRequests
