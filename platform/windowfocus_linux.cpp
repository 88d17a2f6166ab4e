/*
 * Reports the active X window and its process, and asks for another to be activated, over one xcb
 * connection that is opened on first use. Each public call goes through connected() first, which
 * replaces a broken connection and sets the root window and atoms that the other helpers rely on.
 * active() and request() then ask managed() whether to use the window manager's property or the
 * plain input focus. Replies are copied out and freed before a method returns.
 */
#include "platform/windowfocus.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

// X11 through EWMH: _NET_ACTIVE_WINDOW names the active client window and
// takes a pager's request to change it; _NET_WM_PID names a window's process.
// Without a window manager that supports it, the input focus stands in.
namespace VaultWindowFocus {

namespace {

class X11Desktop final : public Desktop
{
public:
    ~X11Desktop() override { disconnect(); }

    Window active() override
    {
        if (!connected())
            return 0;
        if (managed()) {
            std::uint32_t window = 0;
            return cardinal(root, activeAtom, XCB_ATOM_WINDOW, window) ? window : 0;
        }
        xcb_get_input_focus_reply_t *focus = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
        if (!focus)
            return 0;
        xcb_window_t window = focus->focus;
        std::free(focus);
        // None and PointerRoot are special values rather than windows, and the root has no
        // top-level window above it.
        if (window == XCB_NONE || window == XCB_INPUT_FOCUS_POINTER_ROOT || window == root)
            return 0;
        // The focus may sit on a child of the top-level window.
        for (int depth = 0; depth < 64; ++depth) {
            // Climbs one parent per round trip until the parent is the root: focus on C inside B
            // inside A gives A. A window destroyed meanwhile yields no reply, hence 0.
            xcb_query_tree_reply_t *tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
            if (!tree)
                return 0;
            const xcb_window_t parent = tree->parent;
            std::free(tree);
            if (parent == root || parent == XCB_NONE)
                return window;
            window = parent;
        }
        return 0;
    }

    long long owner(Window window) override
    {
        std::uint32_t pid = 0;
        // The order matters: connected() sets pidAtom, and valid() must pass before the id is
        // narrowed to 32 bits.
        if (!connected() || !valid(window) || !cardinal(xcb_window_t(window), pidAtom, XCB_ATOM_CARDINAL, pid))
            return 0;
        return pid;
    }

    bool request(Window window) override
    {
        if (!connected() || !valid(window))
            return false;
        const auto target = xcb_window_t(window);
        // A window that is gone fails at once, not after the wait for it.
        xcb_get_window_attributes_reply_t *attributes
            = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, target), nullptr);
        // An unmapped window is refused too: X answers a focus request for one that is not
        // viewable with an error.
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        if (!viewable)
            return false;
        xcb_void_cookie_t cookie;
        if (managed()) {
            xcb_client_message_event_t event;
            // The event goes out as raw bytes, so the fields not set below must be zero rather
            // than leftover stack contents.
            std::memset(&event, 0, sizeof event);
            event.response_type = XCB_CLIENT_MESSAGE;
            event.format = 32;
            event.window = target;
            event.type = activeAtom;
            event.data.data32[0] = 2; // source: a pager, on the user's behalf
            event.data.data32[1] = XCB_CURRENT_TIME;
            // Sent to the root with the substructure masks, where a window manager listens; the
            // window meant is named inside the event.
            cookie = xcb_send_event_checked(c, 0, root,
                                            XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                                            reinterpret_cast<const char *>(&event));
        } else {
            cookie = xcb_set_input_focus_checked(c, XCB_INPUT_FOCUS_PARENT, target, XCB_CURRENT_TIME);
        }
        xcb_generic_error_t *error = xcb_request_check(c, cookie);
        std::free(error);
        // The freed pointer is only compared with null. True means that the server accepted the
        // request, not that the window is active yet: activate() polls for that.
        return error == nullptr;
    }

private:
    // X ids have 32 bits while Window has 64: without the upper bound, 0x100000001 would be cut to
    // window 1.
    static bool valid(Window window) { return window != 0 && window <= 0xffffffffU; }

    // On true, c, root and all three atoms are set; on false, c is null, so the next call tries
    // again from the start.
    bool connected()
    {
        if (c && xcb_connection_has_error(c))
            disconnect();
        if (c)
            return true;
        const char *display = std::getenv("DISPLAY");
        if (!display || !*display)
            return false;
        int number = 0;
        c = xcb_connect(nullptr, &number);
        // xcb_connect returns a connection object even on failure, and that too has to be
        // released.
        if (xcb_connection_has_error(c)) {
            disconnect();
            return false;
        }
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
        // Steps to the screen that DISPLAY names: ":0.1" gives number 1, so one screen is skipped.
        // A number past the last screen leaves rem at 0.
        for (; screens.rem && number > 0; --number)
            xcb_screen_next(&screens);
        if (!screens.rem) {
            disconnect();
            return false;
        }
        root = screens.data->root;
        activeAtom = intern("_NET_ACTIVE_WINDOW");
        supportedAtom = intern("_NET_SUPPORTED");
        pidAtom = intern("_NET_WM_PID");
        if (!activeAtom || !supportedAtom || !pidAtom) {
            disconnect();
            return false;
        }
        return true;
    }

    void disconnect()
    {
        if (c)
            xcb_disconnect(c);
        // Nulling c lets connected() open a new connection and keeps the destructor from releasing
        // the old one twice.
        c = nullptr;
    }

    xcb_atom_t intern(std::string_view name)
    {
        // The 0 creates a name not yet known to the server, so the atom stays right for a window
        // manager that starts later.
        xcb_intern_atom_reply_t *reply
            = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(name.size()), name.data()), nullptr);
        if (!reply)
            return XCB_ATOM_NONE;
        const xcb_atom_t atom = reply->atom;
        std::free(reply);
        return atom;
    }

    // One 32-bit value of the property; false when it is missing or of
    // another type.
    bool cardinal(xcb_window_t window, xcb_atom_t property, xcb_atom_t type, std::uint32_t &value)
    {
        xcb_get_property_reply_t *reply
            = xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 1), nullptr);
        if (!reply)
            return false;
        // For a property of another type the server replies with the actual type and no data, so
        // type, format and length are checked before the copy; value stays untouched on failure.
        const bool found = reply->type == type && reply->format == 32 && xcb_get_property_value_length(reply) >= 4;
        if (found)
            std::memcpy(&value, xcb_get_property_value(reply), sizeof value);
        std::free(reply);
        return found;
    }

    // A window manager that keeps _NET_ACTIVE_WINDOW runs now (it may start
    // or stop at any time, so this is asked each time).
    bool managed()
    {
        xcb_get_property_reply_t *reply
            = xcb_get_property_reply(c, xcb_get_property(c, 0, root, supportedAtom, XCB_ATOM_ATOM, 0, 4096), nullptr);
        if (!reply)
            return false;
        bool found = false;
        if (reply->type == XCB_ATOM_ATOM && reply->format == 32) {
            const auto *atoms = static_cast<const xcb_atom_t *>(xcb_get_property_value(reply));
            // The length is in bytes, four to an atom: 20 bytes are 5 atoms.
            const int count = xcb_get_property_value_length(reply) / 4;
            for (int i = 0; i < count && !found; ++i)
                found = atoms[i] == activeAtom;
        }
        std::free(reply);
        return found;
    }

    xcb_connection_t *c = nullptr;
    // Valid only for the current connection; connected() fills them in again after a reconnect.
    xcb_window_t root = XCB_NONE;
    xcb_atom_t activeAtom = XCB_ATOM_NONE;
    xcb_atom_t supportedAtom = XCB_ATOM_NONE;
    xcb_atom_t pidAtom = XCB_ATOM_NONE;
};

} // namespace

std::unique_ptr<Desktop> system()
{
    return std::make_unique<X11Desktop>();
}

} // namespace VaultWindowFocus
