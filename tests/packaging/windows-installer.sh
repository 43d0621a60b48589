#!/usr/bin/env bash
# The Windows installer in a Wine prefix, as a person would use it: the silent installer installs
# into the user's programs folder with a Start-menu entry and an Apps-list registration; the
# installed pellorand.exe answers --version and carries its version information and icon; started
# from its Start-menu shortcut's target and working folder it relays a streamed call and writes its
# log into the data folder; installing over it while it runs asks it to stop and keeps the data;
# the silent uninstaller removes the program, its entries and its registration and keeps the data,
# unless given /REMOVEDATA. Each step prints what it checked.
#
# Usage: tests/packaging/windows-installer.sh SETUP.exe PACKAGING-INSPECT.exe GATEWAY_SIM WINE_PREFIX
#   PELLORAND_TEST_LOGS: a folder that receives the installed program's logs and the client key
#   used, for the secrets scan of the test command.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/relay.sh"
check=installer
setup="$(realpath "$1")"
inspect="$(realpath "$2")"
gateway_sim="$(realpath "$3")"
prefix="$(realpath "$4")"
# How long the uninstaller may take to finish (it runs as a copy of itself in the background).
readonly WAIT_S=90

# Wine's menu builder would copy the Start-menu entries into this machine's own menus.
export WINEDLLOVERRIDES="winemenubuilder.exe=d"
wine() { "$here/../windows/wine.sh" "$prefix" "$@"; }
# A Windows path in the prefix as a Linux path.
unix_path() { wine winepath -u "$1" 2>/dev/null | tr -d '\r'; }
# A variable of the Windows environment.
windows_env() { wine cmd /c echo "%$1%" 2>/dev/null | tr -d '\r'; }

tmp="$(mktemp -d -t pellorand-installer.XXXXXX)"
pids=()
cleanup() {
  local status=$? pid
  trap - EXIT
  # SIGTERM: Wine hands SIGINT to a program's console only, which pellorand.exe has none of.
  for pid in "${pids[@]+"${pids[@]}"}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]+"${pids[@]}"}"; do wait "$pid" 2>/dev/null || true; done
  # What a failed run installed goes again (the next run also starts by removing what is left).
  [[ -n "${install_dir:-}" && -f "$install_dir/uninstall.exe" ]] && wine "$install_dir/uninstall.exe" /S /REMOVEDATA
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT

version="$(basename "$setup" | sed -n 's/^pellorand-\(.*\)-setup\.exe$/\1/p')"
local_app_data="$(windows_env LOCALAPPDATA)"
install_win="$local_app_data\\Programs\\pellorand"
install_dir="$(unix_path "$install_win")"
data="$(unix_path "$local_app_data\\pellorand")"
start_menu_lnk="$(windows_env APPDATA)\\Microsoft\\Windows\\Start Menu\\Programs\\pellorand.lnk"
desktop_lnk="$(windows_env USERPROFILE)\\Desktop\\pellorand.lnk"
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\pellorand'
[[ -n "$version" && -n "$install_dir" && -n "$data" ]] || fail "cannot read the prefix's folders"
# Wine links the prefix's Desktop to this machine's home folder: a folder of the prefix's own keeps
# the desktop entry inside the prefix.
desktop="$(unix_path "$(windows_env USERPROFILE)\\Desktop")"
if [[ -L "$desktop" ]]; then
  rm "$desktop"
  mkdir "$desktop"
fi

# Waits until the command succeeds; fails with the message after WAIT_S.
wait_until() {
  local what=$1 deadline=$((SECONDS + WAIT_S))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || fail "$what within ${WAIT_S}s"
    sleep 0.5
  done
}
lnk_exists() { [[ -f "$(unix_path "$1")" ]]; }
gone() { [[ ! -e "$install_dir" ]]; }

# An installation an earlier failed run left behind would change what the installer does.
if [[ -f "$install_dir/uninstall.exe" ]]; then
  wine "$install_dir/uninstall.exe" /S /REMOVEDATA || true
  wait_until "what an earlier run installed is still there" gone
fi
rm -rf "$data"

# ---- silent install ----
wine "$setup" /S || fail "the silent installer ended with status $?"
for f in pellorand.exe pellorand.installed uninstall.exe; do
  [[ -f "$install_dir/$f" ]] || fail "no $f in $install_win"
done
lnk_exists "$start_menu_lnk" || fail "no Start-menu entry $start_menu_lnk"
! lnk_exists "$desktop_lnk" || fail "a desktop entry, though none was asked for"
wine reg query "$uninstall_key" >"$tmp/reg" 2>/dev/null || fail "no uninstall registration $uninstall_key"
for want in "DisplayName.*pellorand" "DisplayVersion.*$version" "UninstallString.*uninstall\.exe" "QuietUninstallString.*/S"; do
  grep -Eq "$want" "$tmp/reg" || fail "the registration lacks $want: $(cat "$tmp/reg")"
done
say "ok: /S installed $version into $install_win, a Start-menu entry, no desktop entry, the Apps-list registration"

out="$(wine "$install_dir/pellorand.exe" --version | tr -d '\r')" || fail "pellorand.exe --version ended with status $?"
[[ "$out" =~ ^pellorand\ $version\ \([0-9a-f]+(-dirty)?\)$ ]] || fail "pellorand.exe --version printed '$out'"
say "ok: the installed pellorand.exe --version prints '$out'"
wine "$inspect" version "$install_win\\pellorand.exe" | tr -d '\r' >"$tmp/version" || fail "reading the version information"
grep -qx "ProductName=pellorand" "$tmp/version" && grep -qx "FileVersion=$version" "$tmp/version" &&
  grep -Eqx 'icons=[1-9][0-9]*' "$tmp/version" || fail "pellorand.exe's resources: $(cat "$tmp/version")"
say "ok: pellorand.exe carries its icon and version information ($(tr '\n' ' ' <"$tmp/version"))"

# ---- the program from its Start-menu entry ----
wine "$inspect" shortcut "$start_menu_lnk" | tr -d '\r' >"$tmp/lnk" || fail "reading $start_menu_lnk"
target="$(sed -n 's/^target=//p' "$tmp/lnk")"
folder="$(sed -n 's/^folder=//p' "$tmp/lnk")"
[[ "${target,,}" == "${install_win,,}\\pellorand.exe" ]] || fail "the Start-menu entry starts '$target'"
[[ -n "$folder" ]] || fail "the Start-menu entry has no working folder"

start_gateway "$tmp"
port="$(free_port)"
key="$(new_key installer-check)"
# Starts the installed program as its Start-menu entry says (target and working folder), with the
# test's gateway, port and key; app is its process. Arguments: how it is started, directly (none:
# it gets this script's output) or `start /wait` (through the shell, as the Start menu starts it:
# no console and no output handed over).
start_installed() {
  (cd "$(unix_path "$folder")" && exec env PELLORAND_CLIENT_KEY="$key" PELLORAND_HTTP_PORT="$port" \
    "$here/../windows/wine.sh" "$prefix" "$@" "$target" --headless --models "Z:${tmp//\//\\}\\models.json") >"$tmp/app" 2>&1 &
  app=$!
  pids+=("$app")
  wait_listening "$app" "$port" "$key" "$tmp/app"
}
start_installed
relayed="$(streamed_call "$port" "$key" "hello from the installer")"
say "ok: started as the Start-menu entry says ($target in $folder), it relays a streamed call: $relayed"

# ---- a GUI program: no console of its own, an icon in the notification area, the close message ----
# The PE header's subsystem: 2 is a GUI program, which the system starts without a console window.
subsystem="$(python3 -c 'import struct, sys
d = open(sys.argv[1], "rb").read(4096)
print(struct.unpack_from("<H", d, struct.unpack_from("<I", d, 0x3c)[0] + 0x5c)[0])' "$install_dir/pellorand.exe")"
[[ "$subsystem" == 2 ]] || fail "pellorand.exe is not a GUI program (PE subsystem $subsystem)"
grep -q 'tray icon added' "$data/logs/user-agent.log" ||
  fail "no icon in the notification area: $(grep -E 'tray' "$data/logs/user-agent.log")"
# taskkill without /F sends the program's top-level windows the close message.
wine taskkill /IM pellorand.exe >/dev/null 2>&1 || fail "taskkill found no pellorand.exe to close"
wait "$app" || fail "pellorand.exe ended with status $? on the close message: $(cat "$tmp/app")"
last="$(tr -d '\r' <"$data/logs/user-agent.log" | tail -1)"
[[ "$last" == *"server shutdown completed"* ]] || fail "after the close message the log ends with: $last"
say "ok: pellorand.exe is a GUI program (subsystem $subsystem) with its icon in the notification area, and the close message stops it cleanly (status 0)"

start_installed start /wait
grep -q "no console: the program's output goes to its log files only" "$data/logs/user-agent.log" ||
  fail "started through the shell, the program found a console or output: $(tail -3 "$data/logs/user-agent.log")"
say "ok: started through the shell as the Start menu starts it, it has no console and its log says so"

# ---- install over the running program ----
wine "$setup" /S /DESKTOP || fail "installing over the running program ended with status $?"
wait "$app" || fail "the running pellorand.exe ended with status $? when the installer asked it to stop: $(cat "$tmp/app")"
[[ -s "$data/logs/user-agent.log" ]] || fail "no log in the data folder $data: $(ls -R "$data" 2>&1)"
grep -q 'server shutdown completed' "$data/logs/user-agent.log" || fail "the log in $data lacks the shutdown"
[[ -f "$data/data/requests.db" ]] || fail "no request history in $data/data"
[[ ! -e "$install_dir/logs" && ! -e "$install_dir/data" ]] || fail "the program wrote into its own folder"
say "ok: installing over it asked the running program to stop (status 0); its log and history are in %LOCALAPPDATA%\\pellorand and stay"
[[ -n "${PELLORAND_TEST_LOGS:-}" ]] && mkdir -p "$PELLORAND_TEST_LOGS/installer" && cp -r "$data/logs" "$PELLORAND_TEST_LOGS/installer/"
lnk_exists "$desktop_lnk" || fail "no desktop entry after /DESKTOP"
wine "$install_dir/pellorand.exe" --version >/dev/null || fail "the updated pellorand.exe does not start"
say "ok: /DESKTOP added the desktop entry, and the updated program starts"

# ---- start with the session ----
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
wine "$install_dir/pellorand.exe" --start-with-session on >"$tmp/autostart" 2>&1 ||
  fail "pellorand.exe --start-with-session on: $(cat "$tmp/autostart")"
wine reg query "$run_key" /v pellorand 2>/dev/null | grep -q -- 'pellorand.exe" --autostart' ||
  fail "no Run value pellorand after --start-with-session on"
say "ok: pellorand.exe --start-with-session on sets the Run value that starts it with --autostart"

# ---- silent uninstall ----
wine "$install_dir/uninstall.exe" /S || fail "the silent uninstaller ended with status $?"
# The uninstaller works from a copy of itself, so that it can remove its own file.
wait_until "the uninstaller did not remove $install_win" gone
! lnk_exists "$start_menu_lnk" || fail "the Start-menu entry stayed"
! lnk_exists "$desktop_lnk" || fail "the desktop entry stayed"
! wine reg query "$uninstall_key" >/dev/null 2>&1 || fail "the uninstall registration stayed"
[[ -s "$data/logs/user-agent.log" && -f "$data/data/requests.db" ]] || fail "the uninstaller removed the data"
! wine reg query "$run_key" /v pellorand >/dev/null 2>&1 || fail "the Run value stayed after the uninstaller"
say "ok: uninstall.exe /S removed the program folder, both entries, the registration and the Run value, and kept the data folder"

wine "$setup" /S || fail "the installer ended with status $?"
wine "$install_dir/uninstall.exe" /S /REMOVEDATA || fail "the uninstaller ended with status $?"
data_gone() { [[ ! -e "$data" ]] && gone; }
wait_until "uninstall.exe /S /REMOVEDATA did not remove the data folder" data_gone
say "ok: uninstall.exe /S /REMOVEDATA removes the data folder too"
