#include "sync/vaultmobile.h"

using namespace Qt::StringLiterals;

namespace VaultMobile {

// Here the code is protected under the user's own key file, not by Windows.
QString protectionRefused()
{
    return u"No se pudo proteger el código en este equipo."_s;
}

} // namespace VaultMobile
