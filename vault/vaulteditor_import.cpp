#include "vault/vaulteditor.h"

// Import: being written.
void VaultEditor::importDialog() {}
bool VaultEditor::importEntries(const QJsonArray &, QString &) { return false; }
