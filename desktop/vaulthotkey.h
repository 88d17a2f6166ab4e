#pragma once

#include <memory>

// The operating-system side of the application-fill hot key Ctrl+Shift+F12,
// in standard C++ only.
namespace VaultHotKey {

class Grab
{
public:
    Grab();
    ~Grab();
    Grab(const Grab &) = delete;
    Grab &operator=(const Grab &) = delete;

    // True when a display to grab the key on exists at all.
    static bool available();
    // Connects to the display and grabs the key; false, holding nothing,
    // when there is no display or another program holds the key.
    bool open();
    void close();
    // The descriptor to watch for incoming events; -1 when closed (and on
    // Windows, whose key arrives in the thread's message queue).
    int descriptor() const;
    // Reads what has arrived; true when a new press of the key was among it.
    bool takePress();
    // The display connection was lost (the key is no longer held).
    bool broken() const;

private:
    struct State;
    std::unique_ptr<State> d;
};

} // namespace VaultHotKey
