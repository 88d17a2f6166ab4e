#pragma once

// Where the shipped engine interpreter lies, relative to the application
// directory (one file per platform).
namespace Bridge::Platform {

const char *interpreterPath();

} // namespace Bridge::Platform
