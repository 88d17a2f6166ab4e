#include "vaulthotkey.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <vector>

namespace VaultHotKey {

namespace {

constexpr xcb_keysym_t keysymF12 = 0xffc9;
constexpr xcb_keysym_t keysymNumLock = 0xff7f;

std::vector<xcb_keycode_t> keycodesOf(xcb_connection_t *connection, xcb_keysym_t keysym)
{
    std::vector<xcb_keycode_t> codes;
    const xcb_setup_t *setup = xcb_get_setup(connection);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto *reply = xcb_get_keyboard_mapping_reply(
        connection, xcb_get_keyboard_mapping(connection, setup->min_keycode, uint8_t(count)), nullptr);
    if (!reply)
        return codes;
    const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(reply);
    const int perCode = reply->keysyms_per_keycode;
    for (int code = 0; code < count; ++code) {
        for (int i = 0; i < perCode; ++i) {
            if (syms[code * perCode + i] == keysym) {
                codes.push_back(xcb_keycode_t(setup->min_keycode + code));
                break;
            }
        }
    }
    std::free(reply);
    return codes;
}

// NumLock is usually Mod2, but the keyboard map says where it really is.
uint16_t numLockMask(xcb_connection_t *connection)
{
    const std::vector<xcb_keycode_t> numLock = keycodesOf(connection, keysymNumLock);
    uint16_t mask = XCB_MOD_MASK_2;
    auto *reply = xcb_get_modifier_mapping_reply(connection, xcb_get_modifier_mapping(connection), nullptr);
    if (!reply)
        return mask;
    const xcb_keycode_t *codes = xcb_get_modifier_mapping_keycodes(reply);
    const int perModifier = reply->keycodes_per_modifier;
    for (int modifier = 0; modifier < 8; ++modifier) {
        for (int i = 0; i < perModifier; ++i) {
            const xcb_keycode_t code = codes[modifier * perModifier + i];
            for (xcb_keycode_t wanted : numLock) {
                if (code != 0 && code == wanted)
                    mask = uint16_t(1u << modifier);
            }
        }
    }
    std::free(reply);
    return mask;
}

} // namespace

struct Grab::State
{
    xcb_connection_t *connection = nullptr;
    xcb_window_t root = 0;
    std::vector<xcb_keycode_t> keycodes;
    std::vector<uint16_t> modifiers;
    bool held = false;
};

Grab::Grab()
    : d(std::make_unique<State>())
{
}

Grab::~Grab()
{
    close();
}

bool Grab::available()
{
    const char *display = std::getenv("DISPLAY");
    return display && *display;
}

bool Grab::open()
{
    close();
    if (!available())
        return false;
    int screenNumber = 0;
    xcb_connection_t *connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return false;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    if (!screens.rem) {
        xcb_disconnect(connection);
        return false;
    }
    d->connection = connection;
    d->root = screens.data->root;
    d->keycodes = keycodesOf(connection, keysymF12);
    const auto base = uint16_t(XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT);
    const uint16_t numLock = numLockMask(connection);
    // The grab matches modifiers exactly: NumLock and CapsLock must not
    // switch the hot key off.
    d->modifiers = {base, uint16_t(base | numLock), uint16_t(base | XCB_MOD_MASK_LOCK),
                    uint16_t(base | numLock | XCB_MOD_MASK_LOCK)};

    bool granted = !d->keycodes.empty();
    std::vector<xcb_void_cookie_t> cookies;
    for (xcb_keycode_t code : d->keycodes) {
        for (uint16_t modifiers : d->modifiers)
            cookies.push_back(xcb_grab_key_checked(connection, 1, d->root, modifiers, code, XCB_GRAB_MODE_ASYNC,
                                                   XCB_GRAB_MODE_ASYNC));
    }
    // Another client's grab of the same key answers BadAccess.
    for (xcb_void_cookie_t cookie : cookies) {
        if (xcb_generic_error_t *error = xcb_request_check(connection, cookie)) {
            granted = false;
            std::free(error);
        }
    }
    if (!granted) {
        close();
        return false;
    }
    return true;
}

void Grab::close()
{
    if (!d->connection)
        return;
    for (xcb_keycode_t code : d->keycodes) {
        for (uint16_t modifiers : d->modifiers)
            xcb_ungrab_key(d->connection, code, d->root, modifiers);
    }
    // A round trip, so the key is free for others once close() returns.
    std::free(xcb_get_input_focus_reply(d->connection, xcb_get_input_focus(d->connection), nullptr));
    xcb_disconnect(d->connection);
    d->connection = nullptr;
    d->keycodes.clear();
    d->held = false;
}

int Grab::descriptor() const
{
    return d->connection ? xcb_get_file_descriptor(d->connection) : -1;
}

bool Grab::broken() const
{
    return d->connection && xcb_connection_has_error(d->connection);
}

bool Grab::takePress()
{
    if (!d->connection)
        return false;
    bool pressed = false;
    while (xcb_generic_event_t *event = xcb_poll_for_event(d->connection)) {
        const int type = event->response_type & 0x7f;
        // A key held down repeats its press: one press, one fill.
        if (type == XCB_KEY_PRESS) {
            if (!d->held)
                pressed = true;
            d->held = true;
        } else if (type == XCB_KEY_RELEASE) {
            d->held = false;
        }
        std::free(event);
    }
    return pressed;
}

} // namespace VaultHotKey
