/*
 * Shows and copies the one-time code of the selected record, reading its secret from the records
 * at each call instead of keeping it between calls.
 */
#include "vault/vaulteditor.h"

#include "storage/vaultsecret.h"
#include "vault/vaultdocument.h"
#include "vault/vaulttotp.h"

#include <QLabel>

using namespace Qt::StringLiterals;

void VaultEditor::updateOtp()
{
    if (!codeLabel || !credentialList)
        return;
    // Emptied before the checks, so a lock or a lost selection leaves no old code on display.
    codeLabel->clear();
    if (!isUnlocked())
        return;
    const int row = selectedRow();
    if (row < 0)
        return;
    const QString secret = VaultDocument::text(VaultDocument::record(records(), row), "totp"_L1);
    codeLabel->setText(VaultTotp::label(secret, clock()));
}

void VaultEditor::copyTotp()
{
    if (!isUnlocked())
        return;
    const int row = selectedRow();
    if (row < 0)
        return;
    VaultTotp::Config config;
    QString error;
    if (!VaultTotp::parse(VaultDocument::text(VaultDocument::record(records(), row), "totp"_L1), config, error)) {
        message(error);
        return;
    }
    QString code = VaultTotp::code(config, clock());
    // The key is wiped once the code is computed, the code once it is copied.
    VaultSecret::wipe(config.key);
    copyToClipboard(code);
    VaultSecret::wipe(code);
    reportCopy(u"Código copiado"_s);
}
