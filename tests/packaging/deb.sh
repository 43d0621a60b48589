#!/usr/bin/env bash
# The Debian package on this machine, as a person would use it: lintian finds no errors,
# `dpkg -i` installs it, the installed /usr/bin/pellorand answers --version and --help, loads its
# window module, relays a streamed call through the gateway simulator and writes its logs and
# history into the data folder of the user running it, and `dpkg -r` removes every file it
# installed. Each step prints what it checked. The package is removed again whatever fails.
#
# Usage: tests/packaging/deb.sh PACKAGE.deb GATEWAY_SIM
#   PELLORAND_TEST_LOGS: a folder that receives the installed program's logs and the client key
#   used, for the secrets scan of the test command.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/relay.sh"
check=deb

deb="$(realpath "$1")"
gateway_sim="$(realpath "$2")"
# dpkg's lock may be held by another checkout's set-up for a while.
readonly DPKG_LOCK_TIMEOUT_S=600

# dpkg is one per machine: two checkouts running this check at once would remove each other's package.
exec {machine_lock}>/run/lock/pellorand-package-check.lock
flock -w "$DPKG_LOCK_TIMEOUT_S" "$machine_lock" || fail "another package check holds /run/lock/pellorand-package-check.lock"

tmp="$(mktemp -d -t pellorand-deb.XXXXXX)"
pids=()
installed=0
# Runs dpkg, waiting while another dpkg or apt run holds its lock.
dpkg_run() {
  local deadline=$((SECONDS + DPKG_LOCK_TIMEOUT_S)) out
  until out="$(dpkg "$@" 2>&1)"; do
    if ! grep -q 'lock' <<<"$out" || ((SECONDS >= deadline)); then
      echo "$out" >&2
      return 1
    fi
    sleep 2
  done
  printf '%s\n' "$out"
}
cleanup() {
  local status=$?
  trap - EXIT
  local pid
  for pid in "${pids[@]+"${pids[@]}"}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]+"${pids[@]}"}"; do wait "$pid" 2>/dev/null || true; done
  if ((installed)); then
    dpkg_run -r pellorand >/dev/null && say "cleanup: the package is removed again" ||
      echo "deb: cleanup: dpkg -r pellorand failed; remove it by hand" >&2
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT

version="$(dpkg-deb -f "$deb" Version)"

# ---- lintian ----
if ! lintian --fail-on error --tag-display-limit 0 "$deb" >"$tmp/lintian" 2>&1; then
  cat "$tmp/lintian" >&2
  fail "lintian reports errors in $(basename "$deb")"
fi
say "ok: lintian finds no errors in $(basename "$deb") ($(grep -c '^W: ' "$tmp/lintian" || true) warnings, $(grep -c '^I: ' "$tmp/lintian" || true) notes)"
sed -n 's/^W: /deb:   warning: /p' "$tmp/lintian"
fields="$(dpkg-deb -f "$deb" Depends Recommends)"
grep -q '^Depends: .*libssl' <<<"$fields" || fail "Depends lacks the TLS library: $fields"
grep -q '^Recommends: .*libwebkit2gtk' <<<"$fields" || fail "Recommends lacks WebKitGTK: $fields"
if grep '^Depends:' <<<"$fields" | grep -Eq 'gtk|webkit'; then fail "Depends names the window's libraries: $fields"; fi
say "ok: Depends names what every start needs, the window's GTK and WebKitGTK are only Recommends"

# ---- dpkg -i ----
if dpkg-query -W -f='${Status}' pellorand 2>/dev/null | grep -q 'ok installed'; then
  say "note: a pellorand package was installed before this check; it is replaced and removed"
fi
installed=1
dpkg_run -i "$deb" >"$tmp/dpkg-i" || fail "dpkg -i $(basename "$deb")"
status="$(dpkg-query -W -f='${Status} ${Version}' pellorand)"
[[ "$status" == "install ok installed $version" ]] || fail "dpkg reports '$status'"
dpkg -L pellorand >"$tmp/files"
[[ "$(readlink -f /usr/bin/pellorand)" == /usr/lib/pellorand/pellorand ]] || fail "/usr/bin/pellorand is not a link to /usr/lib/pellorand/pellorand"
for f in /usr/lib/pellorand/pellorand-window.so /usr/lib/pellorand/pellorand.installed \
  /usr/share/applications/pellorand.desktop /usr/share/icons/hicolor/256x256/apps/pellorand.png \
  /usr/share/man/man1/pellorand.1.gz /usr/share/doc/pellorand/copyright; do
  [[ -f "$f" ]] || fail "the package did not install $f"
done
say "ok: dpkg -i installed $version: /usr/bin/pellorand -> /usr/lib/pellorand/pellorand, the window module, the desktop entry, the manual page, icons in $(grep -c '/hicolor/.*\.png$' "$tmp/files") sizes"

# ---- --version and --help ----
out="$(/usr/bin/pellorand --version)" || fail "pellorand --version ended with status $?"
[[ "$out" =~ ^pellorand\ $version\ \([0-9a-f]+(-dirty)?\)$ ]] || fail "pellorand --version printed '$out'"
say "ok: pellorand --version prints '$out' and ends with status 0"
/usr/bin/pellorand --help >"$tmp/help" || fail "pellorand --help ended with status $?"
grep -q -- '--headless' "$tmp/help" && grep -q "pellorand $version" "$tmp/help" || fail "pellorand --help: $(cat "$tmp/help")"
say "ok: pellorand --help lists the options ($(grep -c '^ *-' "$tmp/help") lines) and ends with status 0"

# ---- a run as an installed program ----
# The user's data folder follows HOME: a scratch one stands in for the user's own.
export HOME="$tmp/home"
unset XDG_DATA_HOME
mkdir -p "$HOME"
data="$HOME/.local/share/pellorand"
started_in="$tmp/started-in"
mkdir -p "$started_in"

start_gateway "$started_in"
port="$(free_port)"
key="$(new_key deb-check)"
# Started in a folder of its own with a relative --models path, as a person in a terminal would.
(cd "$started_in" && exec env PELLORAND_CLIENT_KEY="$key" PELLORAND_HTTP_PORT="$port" \
  /usr/bin/pellorand --headless --models models.json) >"$tmp/app" 2>&1 &
app=$!
pids+=("$app")
wait_listening "$app" "$port" "$key" "$tmp/app"
relayed="$(streamed_call "$port" "$key" "hello from the package")"
say "ok: /usr/bin/pellorand --headless relays a streamed call: $relayed"

kill -TERM "$app"
wait "$app" || fail "pellorand ended with status $? on SIGTERM: $(cat "$tmp/app")"
[[ -s "$data/logs/user-agent.log" ]] || fail "no log in $data/logs: $(ls -R "$data" 2>&1)"
grep -q 'server shutdown completed' "$data/logs/user-agent.log" || fail "the log in $data lacks the shutdown"
[[ -f "$data/data/requests.db" ]] || fail "no request history in $data/data"
leftovers="$(cd "$started_in" && ls -A | grep -v '^models.json$' || true)"
[[ -z "$leftovers" ]] || fail "the program wrote into the folder it was started in: $leftovers"
say "ok: its logs and request history are in the user's data folder ~/.local/share/pellorand, nothing in the folder it was started in"
[[ -n "${PELLORAND_TEST_LOGS:-}" ]] && mkdir -p "$PELLORAND_TEST_LOGS/deb" && cp -r "$data/logs" "$PELLORAND_TEST_LOGS/deb/"
records="$(cd / && /usr/bin/pellorand --requests 5)" || fail "pellorand --requests: $records"
grep -q 'echo' <<<"$records" || fail "pellorand --requests does not show the call: $records"
say "ok: pellorand --requests, started elsewhere, reads the call back from the data folder"

# Without a display the program loads its window module from /usr/lib/pellorand, finds no
# display, and serves the local API alone.
env -u DISPLAY -u WAYLAND_DISPLAY PELLORAND_HTTP_PORT="$port" /usr/bin/pellorand >"$tmp/windowless" 2>&1 &
app=$!
pids+=("$app")
wait_for_line "$tmp/windowless" 'no display available' "$app" "pellorand without a display"
kill -TERM "$app"
wait "$app" || fail "pellorand without a display ended with status $?: $(cat "$tmp/windowless")"
if grep -q 'load window module' "$tmp/windowless"; then fail "the window module did not load: $(cat "$tmp/windowless")"; fi
say "ok: without a display it loads its window module, says so and runs the local API alone"

# ---- start with the session ----
unset XDG_CONFIG_HOME
entry="$HOME/.config/autostart/pellorand.desktop"
/usr/bin/pellorand --start-with-session on >"$tmp/autostart" 2>&1 || fail "pellorand --start-with-session on: $(cat "$tmp/autostart")"
grep -qx 'Exec=/usr/lib/pellorand/pellorand --autostart' "$entry" && grep -qx 'TryExec=/usr/lib/pellorand/pellorand' "$entry" ||
  fail "the autostart entry: $(cat "$entry" 2>&1)"
say "ok: pellorand --start-with-session on writes ~/.config/autostart/pellorand.desktop, which starts it with --autostart"

# ---- dpkg -r ----
dpkg_run -r pellorand >/dev/null || fail "dpkg -r pellorand"
installed=0
if dpkg-query -W -f='${Status}' pellorand 2>/dev/null | grep -q 'ok installed'; then fail "pellorand is still installed"; fi
left=()
while IFS= read -r f; do
  [[ -e "$f" && ! -d "$f" ]] && left+=("$f")
done <"$tmp/files"
[[ -L /usr/bin/pellorand || -e /usr/lib/pellorand ]] && left+=(/usr/bin/pellorand /usr/lib/pellorand)
((${#left[@]} == 0)) || fail "dpkg -r left ${left[*]}"
[[ -s "$data/logs/user-agent.log" && -f "$data/data/requests.db" ]] || fail "removing the package touched the user's data"
say "ok: dpkg -r removed all $(wc -l <"$tmp/files") paths of the package; the user's data folder stays"
# The entry is the user's own file: the session skips it once its TryExec names no program.
tryexec="$(sed -n 's/^TryExec=//p' "$entry")"
[[ -n "$tryexec" && ! -e "$tryexec" ]] || fail "the autostart entry would still start something: TryExec=$tryexec"
say "ok: the user's autostart entry is inert once the package is removed (TryExec=$tryexec is gone)"
