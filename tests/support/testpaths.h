#pragma once

#include <QString>

namespace TestSupport {

// The build directory (where the program, bridge/ and python/ are).
QString buildDir();
QString sourceDir();

} // namespace TestSupport
