#pragma once

#include <cstdint>
#include <memory>

// The desktop's window manager as the confirmation dialogs need it: which
// window is active, whose it is, and making a window active the way a task
// bar does for the user. Standard C++ only, one source per platform; tests
// give a fake desktop.
namespace VaultWindowFocus {

using Window = std::uint64_t; // 0: none

class Desktop
{
public:
    Desktop() = default;
    virtual ~Desktop() = default;
    Desktop(const Desktop &) = delete;
    Desktop &operator=(const Desktop &) = delete;

    // The window the window manager reports active (without one: the
    // top-level window holding the input focus); 0 when none.
    virtual Window active() = 0;
    // The process that owns window; 0 when it does not say.
    virtual long long owner(Window window) = 0;
    // Asks for window to become active, as on the user's behalf; false when
    // the request could not be made.
    virtual bool request(Window window) = 0;
};

// This platform's desktop, connected on first use; without a display every
// answer is "none".
std::unique_ptr<Desktop> system();

// Asks for window to become active and waits, at most timeoutMs, until it is.
bool activate(Desktop &desktop, Window window, int timeoutMs);

// Gives the focus back to asking once a dialog of the process self has
// closed: only while no window or one of self's is active, so a window the
// user chose meanwhile keeps it. True when asking is active then.
bool handBack(Desktop &desktop, Window asking, long long self, int timeoutMs);

} // namespace VaultWindowFocus
