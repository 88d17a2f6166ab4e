#!/bin/sh
# drive-vault.sh PROGRAM: under an X server (xvfb-run), creates a vault with
# PROGRAM's own window the way a person does (Ctrl+N, the file dialog, the
# master password twice), then starts PROGRAM again on that file and
# unlocks it: a wrong password is refused, the right one opens it.
# Needs xdotool; the window is 1160x800, its ribbon buttons share the width.
set -eu
program=$1
vault="$HOME/Mi zafrela.kovault"
password="prueba-del-paquete-2026"
. "$(dirname "$0")/xdo.sh"
start() {
    "$program" "$@" >"$HOME/zafrela.log" 2>&1 &
    pid=$!
}
stop() { kill "$pid"; wait "$pid" 2>/dev/null || true; }

# 1. A new vault from the window.
start
main=$(wait_window "Zafrela")
keys "$main" key ctrl+n
chooser=$(wait_window "Crear zafrela — Zafrela")
keys "$chooser" key Return
gone_window "$chooser"
main=$(wait_window "Mi zafrela.kovault · Zafrela")
click "$main" 198                         # Crear o desbloquear
type_password "Zafrela" "$password"
type_password "Zafrela" "$password"
i=0
until [ -s "$vault" ]; do i=$((i + 1)); [ $i -lt 300 ] || fail "no vault written"; sleep 0.1; done
sleep 1
stop
head -c 8 "$vault" | od -c | grep -q 'K   O   V   R   A  \\r  \\n 032' || fail "not a vault file"

# 2. The same file opens again in a new run, locked.
start "$vault"
main=$(wait_window "Mi zafrela.kovault · Zafrela")
click "$main" 198
type_password "Zafrela" "una-contraseña-equivocada"
box=$(wait_window "Zafrela")              # the refusal
keys "$box" key Return
gone_window "$box"
click "$main" 198
type_password "Zafrela" "$password"
# Only an unlocked vault offers to change its master password; the engine
# may take a while on a slow machine, so ask again each second.
i=0
until dialog=$(xdotool search --onlyvisible --name '^Contraseña maestra$' 2>/dev/null | head -n1) && [ -n "$dialog" ]; do
    for id in $(xdotool search --onlyvisible --name '^Zafrela$' 2>/dev/null); do
        case " $seen " in *" $id "*) ;; *) fail "the right password was refused" ;; esac
    done
    i=$((i + 1)); [ $i -lt 30 ] || fail "the vault did not unlock"
    click "$main" 962                     # Cambiar contraseña maestra
    sleep 1
done
keys "$dialog" key Escape
stop
echo "A vault made by the window opened again with its password."
