#pragma once

#include <QString>

namespace TestSupport {

// The build directory (where the program, bridge/ and python/ are).
QString buildDir();
QString sourceDir();
// Where a test run by root makes a tree that must count as root's alone and
// that others may walk into: the build directory when every folder from it
// up to / is root's, closed to writes of others and open to walking in (not
// a checkout in /root, nor one below /tmp), else / itself; for another
// user, who cannot make such trees, the build directory.
QString rootTreeBase();

} // namespace TestSupport
