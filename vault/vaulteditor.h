#pragma once

#include "app/editor.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>

class QLabel;
class QLineEdit;
class QListWidget;
class QTimer;

// The only holder of an open vault: the container's envelope and vault id
// always, and while unlocked the master password and the records. The
// vault counts as unlocked exactly while the master password is non-empty.
class VaultEditor : public Editor
{
public:
    VaultEditor();
    ~VaultEditor() override;

    QJsonObject content() override;
    bool restore(const QJsonObject &container, QString &error) override;
    QString statistics() const override;
    void pdf(const QString &path, QString &error) override;

    void promptUnlock();
    bool unlock(const QString &password, QString &error);
    bool seal(QString &error);
    void lock();
    void message(const QString &text);

    void refresh();
    void editEntry(bool edit);
    void updateOtp();
    void importDialog();
    bool importEntries(const QJsonArray &records, QString &error);

    bool isUnlocked() const { return !masterPassword.isEmpty(); }
    const QJsonArray &records() const { return entries; }
    QString vaultIdentifier() const { return vaultId; }
    qint64 lockGeneration() const { return generation; }

    std::function<bool(QString &)> persist;
    std::function<bool()> chooseLocation;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void changeMasterPassword();
    void filter(const QString &text);
    void copyPassword();
    void deleteEntry();
    void copyTotp();
    // Every copy of a secret (password, one-time code, pairing code): marked
    // as a secret for clipboard managers and wiped after 20 seconds.
    void copyToClipboard(const QString &text);
    void wipeClipboard();
    bool sealChange(const QJsonArray &previous, QString &error);
    int selectedRow() const;

    QJsonObject envelope;
    QJsonArray entries;
    QString masterPassword;
    QString clipboardCopy;
    QString vaultId;
    QListWidget *credentialList = nullptr;
    QLabel *statusLabel = nullptr;
    QLabel *codeLabel = nullptr;
    QLineEdit *searchField = nullptr;
    QTimer *idleTimer = nullptr;
    QTimer *clipboardTimer = nullptr;
    QTimer *codeTimer = nullptr;
    qint64 generation = 0;
    // Per row, made by refresh and emptied with the list at lock: the search
    // text (title, user name, url) and whether the search hides the row.
    QStringList haystacks;
    QList<bool> hiddenRows;
};
