#!/usr/bin/env bash
# Tries the program on one machine without the real remote services: builds what is missing,
# starts the gateway simulator and the account/statistics simulator on free loopback ports, then
# the program with its page pointed at the simulator. Ctrl-C, or closing the window, stops all.
#
#   scripts/demo.sh             the window; log in and pick models on the page
#   scripts/demo.sh --headless  no window (no display needed): logs in with curl and loads the
#                               market's public models from a file, then serves the local API
#   scripts/demo.sh --no-build  runs what is already built
# PELLORAND_BUILD_DIR names the build directory (default: build, the program's Release tree).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

# How long a simulator or the program may take to come up before the demo gives up.
readonly START_TIMEOUT_S=60
# The local API's port is fixed by the program's configuration.
readonly API_PORT=8833
# The phone number the headless run logs in with; any 11 digits starting with 1 work.
readonly DEMO_PHONE=13800138000

usage() {
  sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
}

build="${PELLORAND_BUILD_DIR:-build}"
headless=0
skip_build=0
for arg in "$@"; do
  case "$arg" in
    --headless) headless=1 ;;
    --no-build) skip_build=1 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "demo: unknown argument: $arg" >&2; usage >&2; exit 2 ;;
  esac
done
if ((!headless)) && [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "demo: no display found, running with --headless"
  headless=1
fi

# ---- build what is missing ----
if ((!skip_build)); then
  bash scripts/setup.sh
  bash scripts/page.sh
  # The program's tree is configured as scripts/run.sh does; another tree named by
  # PELLORAND_BUILD_DIR (the test tree build/test, say) is built as it was configured.
  if [[ "$(realpath -m "$build")" == "$(realpath -m build)" || ! -f "$build/build.ninja" ]]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLORAND_SANITIZE=OFF -DPELLORAND_TESTS=OFF \
      -DPELLORAND_WINDOW=ON >/dev/null
  fi
  cmake --build "$build" --target pellorand gateway-sim account-sim
fi
for exe in "$build/pellorand" "$build/tools/gateway-sim" "$build/tools/account-sim"; do
  if [[ ! -x "$exe" ]]; then
    echo "demo: $exe is missing; run without --no-build" >&2
    exit 1
  fi
done

# ---- run ----
tmp="$(mktemp -d -t pellorand-demo.XXXXXX)"
pids=()
cleanup() {
  trap - EXIT INT TERM
  local pid
  for pid in "${pids[@]+"${pids[@]}"}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]+"${pids[@]}"}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'echo; echo "demo: stopping"; exit 130' INT TERM

# Waits until `file` has a line matching the extended regex; fails when `pid` ends first.
wait_for_line() {
  local file=$1 pattern=$2 pid=$3 what=$4
  local deadline=$((SECONDS + START_TIMEOUT_S))
  until grep -Eq "$pattern" "$file" 2>/dev/null; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "demo: $what ended before it was ready:" >&2
      cat "$file" "$file.err" >&2 2>/dev/null || true
      exit 1
    fi
    if ((SECONDS >= deadline)); then
      echo "demo: $what did not start within ${START_TIMEOUT_S}s" >&2
      exit 1
    fi
    sleep 0.1
  done
}

if curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$API_PORT/"; then
  echo "demo: something already listens on port $API_PORT; stop it first (the program's API needs it)" >&2
  exit 1
fi

"$build/tools/gateway-sim" --port 0 --http-port 0 --models "$("$build/tools/account-sim" --print-gateway-models)" --quiet \
  >"$tmp/gateway" 2>"$tmp/gateway.err" &
pids+=($!)
wait_for_line "$tmp/gateway" '^gateway-sim listening ws=[0-9]+' "${pids[-1]}" gateway-sim
ws_port="$(sed -nE 's/^gateway-sim listening ws=([0-9]+).*/\1/p' "$tmp/gateway")"
gateway="ws://127.0.0.1:$ws_port/"

"$build/tools/account-sim" --port 0 --gateway "$gateway" --quiet >"$tmp/account" 2>"$tmp/account.err" &
pids+=($!)
wait_for_line "$tmp/account" '^account-sim listening port=[0-9]+' "${pids[-1]}" account-sim
account_port="$(sed -nE 's/^account-sim listening port=([0-9]+).*/\1/p' "$tmp/account")"
base="http://127.0.0.1:$account_port/api"

echo
echo "gateway simulator:  $gateway"
echo "account service:    $base"
echo "statistics service: $base"
echo "program logs:       $tmp/logs"

if ((headless)); then
  # The page's login, done by hand: captcha, SMS code, login; the answer's headers carry the login.
  post() { curl -fsS -X POST "$base$1" -H 'Content-Type: application/json' -d "$2" "${@:3}"; }
  t="$(date +%s)"
  post /system/graphCode "{\"t\":\"$t\"}" >/dev/null
  post /system/phoneCode "{\"graph_code\":\"1234\",\"phone\":\"$DEMO_PHONE\",\"t\":\"$t\",\"regType\":\"phone\"}" >/dev/null
  headers="$(post /system/phoneLogin "{\"phone\":\"$DEMO_PHONE\",\"phone_code\":\"123456\",\"t\":\"$t\",\"invite_code\":\"\"}" \
    -D - -o /dev/null | tr -d '\r')"
  user_id="$(sed -nE 's/^[Ii][Dd]: *//p' <<<"$headers")"
  token="$(sed -nE 's/^[Jj][Ww][Tt]: *//p' <<<"$headers")"
  if [[ -z "$user_id" || -z "$token" ]]; then
    echo "demo: the login at the account simulator failed" >&2
    exit 1
  fi
  "$build/tools/account-sim" --gateway "$gateway" --print-model-list >"$tmp/models.json"
  key="sk-$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"

  PELLORAND_CLIENT_KEY="$key" PELLORAND_USER_ID="$user_id" PELLORAND_USER_TOKEN="$token" \
    "$build/pellorand" --headless --models "$tmp/models.json" --log.path "$tmp/logs" >"$tmp/app" 2>&1 &
  pids+=($!)
  deadline=$((SECONDS + START_TIMEOUT_S))
  until curl -fs -o /dev/null "http://127.0.0.1:$API_PORT/v1/models" -H "Authorization: Bearer $key"; do
    if ! kill -0 "${pids[-1]}" 2>/dev/null || ((SECONDS >= deadline)); then
      echo "demo: the program did not come up:" >&2
      cat "$tmp/app" >&2
      exit 1
    fi
    sleep 0.2
  done

  cat <<EOF

Logged in at the account simulator as $DEMO_PHONE (user id $user_id); the program serves the
market's public models on http://127.0.0.1:$API_PORT with the client key

  $key

Try:
  curl http://127.0.0.1:$API_PORT/v1/models -H "Authorization: Bearer $key"
  curl http://127.0.0.1:$API_PORT/v1/chat/completions -H "Authorization: Bearer $key" \\
    -H 'Content-Type: application/json' \\
    -d '{"model":"sim-chat","messages":[{"role":"user","content":"hello there"}]}'
  (add "stream": true to the body for server-sent events)
  curl http://127.0.0.1:$API_PORT/v1/messages -H "x-api-key: $key" \\
    -H 'Content-Type: application/json' \\
    -d '{"model":"sim-chat","max_tokens":256,"messages":[{"role":"user","content":"Oslo"}],
         "tools":[{"name":"get_weather","input_schema":{"type":"object","properties":{"city":{"type":"string"}}}}]}'
  (the Anthropic Messages API; the simulated model calls the offered tool, and answers a
  tool_result with text)

Ctrl-C stops everything.
EOF
else
  PELLORAND_ACCOUNT_URL="$base" PELLORAND_STATS_URL="$base" \
    "$build/pellorand" --log.path "$tmp/logs" >"$tmp/app" 2>&1 &
  pids+=($!)
  cat <<EOF

In the window:
  1. Log in: phone number $DEMO_PHONE (any 11 digits starting with 1), press "获取验证码",
     then enter the SMS code 123456 and press "登录". The graphic code always reads 1234.
  2. In "模型市场" subscribe to a model, e.g. sim-chat ("订阅模型").
  3. In "我的KEY" create a key ("新增Key"), switch it on ("启用") and copy it.
Then call the local API with that key:
  curl http://127.0.0.1:$API_PORT/v1/models -H "Authorization: Bearer <key>"
  curl http://127.0.0.1:$API_PORT/v1/chat/completions -H "Authorization: Bearer <key>" \\
    -H 'Content-Type: application/json' \\
    -d '{"model":"sim-chat","messages":[{"role":"user","content":"hello there"}]}'

Closing the window or Ctrl-C stops everything.
EOF
fi

# Returns when the program ends (the window closed); a trapped Ctrl-C interrupts it.
wait "${pids[-1]}" || true
