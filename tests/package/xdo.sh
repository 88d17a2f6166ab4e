# xdo.sh: sourced by the fresh-system drivers. Finds windows by their exact
# title (compared here: xdotool's patterns miss non-ASCII titles) and types
# into them, as a person does, under an X server without a window manager.
fail() { echo "FAIL: $*" >&2; xdotool search --onlyvisible --name . getwindowname %@ >&2 2>/dev/null || true; exit 1; }

# titled NAME: the visible windows of that exact title.
titled() {
    for id in $(xdotool search --onlyvisible --name . 2>/dev/null); do
        [ "$(xdotool getwindowname "$id" 2>/dev/null)" = "$1" ] && echo "$id"
    done
    return 0
}
# wait_window NAME [TENTHS]: the id of a visible window of that exact name
# that was not seen before (dialogs of one title follow each other).
seen=""
wait_window() {
    i=0
    while :; do
        for id in $(titled "$1"); do
            case " $seen " in *" $id "*) ;; *) seen="$seen $id"; echo "$id"; return ;; esac
        done
        i=$((i + 1)); [ $i -lt "${2:-300}" ] || fail "no window \"$1\""; sleep 0.1
    done
}
# gone_window ID: waits until that window is no longer shown.
gone_window() {
    i=0
    while xdotool search --onlyvisible --name . 2>/dev/null | grep -qx "$1"; do
        i=$((i + 1)); [ $i -lt 300 ] || fail "window $1 stays"; sleep 0.1
    done
}
keys() { window=$1; shift; xdotool windowfocus --sync "$window"; sleep 0.3; xdotool "$@"; }
click() { xdotool mousemove --window "$1" "$2" 154 click 1; }
type_password() {
    dialog=$(wait_window "$1")
    keys "$dialog" type --delay 20 "$2"
    xdotool key Return
    gone_window "$dialog"
}
