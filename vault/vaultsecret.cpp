#include "vault/vaultsecret.h"

#include <sodium.h>

namespace VaultSecret {

void wipe(QString &text)
{
    if (!text.isEmpty() && !text.isDetached())
        text.clear(); // shared: the other holder keeps its copy, ours is dropped unwiped
    if (!text.isEmpty())
        sodium_memzero(text.data(), size_t(text.size()) * sizeof(QChar));
    text.clear();
}

void wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty() && !bytes.isDetached())
        bytes.clear();
    if (!bytes.isEmpty())
        sodium_memzero(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

} // namespace VaultSecret
