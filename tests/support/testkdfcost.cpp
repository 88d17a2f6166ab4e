#include "storage/bridge.h"

// Compiled into every test program and benchmark (not into the support
// library, whose unreferenced objects the linker would drop): the engine's
// cheap key derivation reaches the engine when the test runner asks for it.
namespace {

[[maybe_unused]] const bool passed = (Bridge::passTestKdfCost(true), true);

} // namespace
