#include "vault/vaulteditor.h"

// The credential form: being written (replaced by its real implementation).
void VaultEditor::editEntry(bool) {}
