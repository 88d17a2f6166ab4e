/*
 * Returns directories fixed at compile time by two build macros.
 */
#include "testpaths.h"

namespace TestSupport {

QString buildDir()
{
    return QStringLiteral(ZAFRELA_BUILD_DIR);
}

QString sourceDir()
{
    return QStringLiteral(ZAFRELA_SOURCE_DIR);
}

} // namespace TestSupport
