#!/bin/sh
# drive-browsers.sh present|absent BROWSER...  (chromium, firefox)
# Under an X server (xvfb-run), with Debian's browsers and the installed
# packages: a sign-in page of its own on https://localhost:8443 (site.py,
# its certificate authority in the user's certificate stores), the installed
# Zafrela with a new vault made in its window, and each browser started
# with a brand-new profile and no flag that names an extension.
#  present: the extension is there; a submitted sign-in is saved after the
#           confirmation in Zafrela, and on the sign-in page again the
#           extension's shortcut (Alt+Shift+K) fills the password after the
#           confirmation in Zafrela's dialog.
#  absent:  the shortcut does nothing: no dialog in Zafrela, no password.
# Needs xdotool and certutil; leaves the profiles in ~/perfiles.
set -eu
mode=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
. "$here/xdo.sh"
site=$HOME/sitio
profiles=$HOME/perfiles
user=ana@ejemplo.es
password=clave-del-sitio-2026
master=prueba-del-paquete-2026
vault="$HOME/Mi zafrela.kovault"
origin=https://localhost:8443
CHROMIUM_ID=klfpkhhiekphikfdhljohoghjnajfgic
FIREFOX_ID=zafrela@brandolix.es
pids=""
cleanup() { for pid in $pids; do kill "$pid" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT INT TERM

# requested LINE-PATTERN [TENTHS]: waits for the site to log such a request.
requested() {
    i=0
    until grep -q "$1" "$site/requests.jsonl" 2>/dev/null; do
        i=$((i + 1)); [ $i -lt "${2:-600}" ] || return 1; sleep 0.1
    done
}

rm -rf "$site" && mkdir -p "$site" "$profiles"
python3 "$here/site.py" "$site" 8443 >"$site/site.log" 2>&1 &
pids="$pids $!"
i=0; until [ -f "$site/ready" ]; do i=$((i + 1)); [ $i -lt 300 ] || fail "the site did not start"; sleep 0.1; done

# Zafrela with a new vault, unlocked: the browser channel is open. Each run
# starts as a first one: no vault, no settings.
rm -rf "$vault" "$HOME/.config/Brandolix" "$HOME/.local/share/Brandolix"
zafrela >"$HOME/zafrela-browsers.log" 2>&1 &
pids="$pids $!"
main=$(wait_window "Zafrela")
keys "$main" key ctrl+n
chooser=$(wait_window "Crear zafrela — Zafrela")
keys "$chooser" key Return
gone_window "$chooser"
main=$(wait_window "Mi zafrela.kovault · Zafrela")
click "$main" 198                         # Crear o desbloquear
type_password "Zafrela" "$master"
type_password "Zafrela" "$master"
i=0; until [ -S "$XDG_RUNTIME_DIR/BrandolixZafrelaBrowser-v1" ]; do
    i=$((i + 1)); [ $i -lt 600 ] || fail "no browser channel"; sleep 0.1
done

# answer TITLE KEY: presses KEY in Zafrela's dialog of that title once it
# holds the focus; a dialog that closes before (a request the program
# replaced) is passed over for the next one.
answer() {
    i=0
    while :; do
        for id in $(titled "$1"); do
            if xdotool windowfocus --sync "$id" 2>/dev/null; then
                sleep 0.3
                xdotool key "$2"
                gone_window "$id"
                return 0
            fi
        done
        i=$((i + 1)); [ $i -lt "${3:-900}" ] || return 1; sleep 0.1
    done
}

# trust FOLDER: the site's authority in that NSS certificate store.
trust() {
    mkdir -p "$1"
    [ -f "$1/cert9.db" ] || certutil -N --empty-password -d "sql:$1"
    certutil -A -n "Zafrela prueba" -t "C,," -i "$site/ca.pem" -d "sql:$1"
}
# browser_window: the browser's window, once it shows the sign-in page
# (its title); the window stays the same when the page changes.
browser_window() {
    i=0
    until id=$(xdotool search --onlyvisible --name "^Entrar en la prueba" 2>/dev/null | tail -n1) && [ -n "$id" ]; do
        i=$((i + 1)); [ $i -lt 900 ] || fail "no browser window with the sign-in page"; sleep 0.1
    done
    echo "$id"
}
start_browser() {
    browser=$1 profile=$profiles/$1-$mode
    rm -rf "$profile"
    case $browser in
        chromium)
            trust "$HOME/.pki/nssdb"
            # The chroot refuses the user namespaces of Chromium's sandbox.
            chromium --no-sandbox --no-first-run --user-data-dir="$profile" "$origin/login" \
                >"$HOME/$browser-$mode.log" 2>&1 &
 ;;
        firefox)
            trust "$profile"
            # A new profile's own first-run pages would take the first tab.
            printf '%s\n' 'user_pref("browser.aboutwelcome.enabled", false);' \
                'user_pref("datareporting.policy.dataSubmissionPolicyBypassNotification", true);' \
                'user_pref("browser.startup.homepage_override.mstone", "ignore");' >"$profile/user.js"
            firefox-esr -no-remote -profile "$profile" "$origin/login" >"$HOME/$browser-$mode.log" 2>&1 &
 ;;
    esac
    browser_pid=$!
    pids="$pids $browser_pid"
    window=$(browser_window)
}
stop_browser() {
    kill "$browser_pid" 2>/dev/null || true
    i=0; while kill -0 "$browser_pid" 2>/dev/null; do
        i=$((i + 1)); [ $i -lt 200 ] || kill -9 "$browser_pid" 2>/dev/null || true; sleep 0.1
    done
}
# go URL: the URL in the window's address bar.
go() {
    keys "$window" key ctrl+l
    sleep 0.5
    xdotool type --delay 20 "$1"
    xdotool key Return
}

saved=no
for browser in "$@"; do
    echo "== $browser ($mode)"
    : >"$site/requests.jsonl"
    start_browser "$browser"
    requested '"GET", "path": "/login"' || fail "$browser did not open $origin/login"
    if [ "$mode" = present ] && [ $saved = no ]; then
        # A sign-in typed and sent: the extension offers to save it.
        sleep 2
        keys "$window" type --delay 30 "$user"
        xdotool key Tab
        xdotool type --delay 30 "$password"
        xdotool key Return
        requested '"POST", "path": "/entrar"' || fail "$browser did not send the form"
        before=$(stat -c "%y %s" "$vault")
        answer "Guardar contraseña en Zafrela" Return || fail "$browser: Zafrela did not offer to save the sign-in"
        i=0; while [ "$(stat -c "%y %s" "$vault")" = "$before" ]; do
            i=$((i + 1)); [ $i -lt 600 ] || fail "the saved sign-in was not written"; sleep 0.1
        done
        saved=yes
    fi
    go "$origin/login?relleno"
    requested '"path": "/login?relleno"' || fail "$browser did not open the page to fill"
    sleep 2
    if [ "$mode" = present ]; then
        # The shortcut again until Zafrela asks: the content script may come late.
        tries=0
        until [ -n "$(titled "Autocompletar en el navegador — Zafrela")" ]; do
            tries=$((tries + 1)); [ $tries -lt 8 ] || fail "$browser: no fill request reached Zafrela"
            keys "$window" key alt+shift+k
            sleep 5
        done
        answer "Autocompletar en el navegador — Zafrela" Return || fail "$browser: the fill dialog went away"
        requested "\"path\": \"/valor\", \"body\": \"$password\"" 300 || fail "$browser: the field does not hold the password"
        echo "$browser: the extension filled the password after the confirmation in Zafrela."
    else
        keys "$window" key alt+shift+k
        sleep 10
        [ -z "$(titled "Autocompletar en el navegador — Zafrela")" ] || fail "$browser still asks Zafrela"
        requested '"path": "/valor"' 1 && fail "$browser still fills"
        echo "$browser: no extension of Zafrela any more."
    fi
    stop_browser
    if [ "$mode" = present ]; then
        case $browser in
            chromium) grep -q "$CHROMIUM_ID" "$profile/Default/Secure Preferences" "$profile/Default/Preferences" \
                          || fail "chromium's profile does not list the extension" ;;
            firefox) python3 -c 'import json, sys
addons = json.load(open(sys.argv[1]))["addons"]
sys.exit(not any(a["id"] == sys.argv[2] and a["active"] and a["location"] == "app-system-share" for a in addons))' \
                         "$profile/extensions.json" "$FIREFOX_ID" || fail "firefox's profile does not have the extension active" ;;
        esac
    fi
done
