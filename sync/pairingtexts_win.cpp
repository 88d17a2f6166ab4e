/*
 * Supplies the Windows wording for a pairing code that could not be protected.
 */
#include "sync/vaultmobile.h"

using namespace Qt::StringLiterals;

namespace VaultMobile {

QString protectionRefused()
{
    return u"No se pudo proteger el código en Windows."_s;
}

} // namespace VaultMobile
