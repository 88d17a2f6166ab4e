#pragma once

#include <QString>

// Random passwords from the system's cryptographic random source.
namespace VaultPasswords {

QString generate(int length, bool numbers, bool symbols);

} // namespace VaultPasswords
