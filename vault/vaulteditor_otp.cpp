#include "vault/vaulteditor.h"

// One-time code label and copy: being written.
void VaultEditor::updateOtp() {}
void VaultEditor::copyTotp() {}
