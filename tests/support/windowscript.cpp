/*
 * Turns a list of steps into answers for the modal dialogs a window opens. The builders return
 * closures that receive the dialog, and Script takes one from the front of its list for each
 * dialog that onEveryModal reports. A failed QVERIFY inside a step returns from that step only, so
 * Script looks at the test's state afterwards and closes the dialog itself. sealedVault is
 * separate: it prepares the file such a window can open.
 */
#include "windowscript.h"

#include "testsupport.h"

#include "storage/bridge.h"
#include "storage/vaultfile.h"

#include <QAbstractButton>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QTest>

using namespace Qt::StringLiterals;

namespace WindowScript {

Step file(const QString &path)
{
    return [path](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        QVERIFY2(dialog,
                 qPrintable(u"expected a file dialog, got "_s + QString::fromLatin1(modal->metaObject()->className())));
        // selectFile() leaves the name field alone once it has the focus.
        auto *name = dialog->findChild<QLineEdit *>(u"fileNameEdit"_s);
        QVERIFY(name);
        name->setText(path);
        static_cast<QDialog *>(dialog)->accept(); // QFileDialog's own accept() is protected
    };
}

Step text(const QString &typed)
{
    return [typed](QWidget *modal) {
        QVERIFY2(
            qobject_cast<QInputDialog *>(modal),
            qPrintable(u"expected an input dialog, got "_s + QString::fromLatin1(modal->metaObject()->className())));
        TestSupport::acceptInput(modal, typed);
    };
}

Step press(int standardButton)
{
    return [standardButton](QWidget *modal) {
        QVERIFY2(qobject_cast<QMessageBox *>(modal),
                 qPrintable(u"expected a message box, got "_s + QString::fromLatin1(modal->metaObject()->className())));
        TestSupport::pressButton(modal, standardButton);
    };
}

Step reject()
{
    return [](QWidget *modal) {
        if (auto *dialog = qobject_cast<QDialog *>(modal))
            dialog->reject();
    };
}

Step form(const QList<std::pair<QString, QString>> &fields)
{
    return [fields](QWidget *modal) {
        auto *dialog = qobject_cast<QDialog *>(modal);
        QVERIFY(dialog);
        const auto edits = dialog->findChildren<QLineEdit *>();
        for (const auto &[key, value] : fields) {
            bool found = false;
            // The search does not stop at the first match, so every edit carrying this key gets
            // the value.
            for (QLineEdit *edit : edits) {
                if (edit->property("credentialField").toString() == key) {
                    edit->setText(value);
                    found = true;
                }
            }
            // Fields before the missing one are already filled, but the form is not accepted.
            QVERIFY2(found, qPrintable(u"no form field "_s + key));
        }
        dialog->accept();
    };
}

bool sealedVault(const QString &path, const QString &password, const QJsonArray &entries)
{
    QJsonObject reply;
    QString error;
    const QJsonObject request{
        {u"op"_s, u"native_encrypt"_s},
        {u"password"_s, password},
        {u"document"_s, QJsonObject{{u"model"_s, u"kovra-vault-1"_s}, {u"entries"_s, entries}}},
    };
    if (!bridge(request, reply, error)) {
        qWarning("sealedVault: %s", qPrintable(error));
        return false;
    }
    // The vaultId is constant, so all files made here share one identity.
    const QJsonObject container{
        {u"model"_s, u"kovra-vault-container-1"_s},
        {u"vaultId"_s, u"0b7c2a57-57b5-4a1c-9d1e-5b3c6f0e8a11"_s},
        {u"envelope"_s, reply.value(u"envelope"_s)},
    };
    if (!VaultFile::write(path, container, error)) {
        qWarning("sealedVault: %s", qPrintable(error));
        return false;
    }
    return true;
}

Script::Script(QList<Step> steps)
    : steps(std::move(steps))
{
    // What the dialog shows is recorded before the step runs, because the step may change or close
    // it; offered therefore holds the proposed file name, not the one the step types.
    stop = TestSupport::onEveryModal([this](QWidget *modal, int) {
        QString line = QString::fromLatin1(modal->metaObject()->className()) + u'|' + modal->windowTitle();
        if (auto *box = qobject_cast<QMessageBox *>(modal))
            line += u'|' + box->text();
        else if (auto *input = qobject_cast<QInputDialog *>(modal))
            line += u'|' + input->labelText();
        else if (auto *dialog = qobject_cast<QFileDialog *>(modal)) {
            const auto *name = dialog->findChild<QLineEdit *>(u"fileNameEdit"_s);
            offered << dialog->directory().absolutePath() + u'|' + (name ? name->text() : QString());
        }
        seen << line;
        // Written with this-> because the constructor's parameter has the same name and has been
        // moved from.
        if (this->steps.isEmpty()) {
            ++unscripted;
            if (auto *dialog = qobject_cast<QDialog *>(modal))
                dialog->reject();
            return;
        }
        // The step may destroy the dialog, which turns this pointer null.
        QPointer<QWidget> guard(modal);
        // The step leaves the list before it runs, so a dialog opened while it runs gets the
        // following one.
        this->steps.takeFirst()(modal);
        // A failed step must not leave the test waiting on its dialog.
        if (QTest::currentTestFailed() && guard && guard->isVisible()) {
            if (auto *dialog = qobject_cast<QDialog *>(guard.data()))
                dialog->reject();
        }
    });
}

Script::~Script()
{
    // The timer belongs to the application and its callback uses this object, so it must not go on
    // after the object.
    stop();
}

} // namespace WindowScript
