# What both package checks share, sourced by deb.sh and windows-installer.sh: their reports, and
# seeing an installed program relay a call. They set check (the name their lines start with),
# gateway_sim (the gateway simulator), tmp (a scratch folder) and the array pids (processes to
# stop at the end).

# A step's report, and a failed step's reason that ends the check.
say() { echo "$check: $*"; }
fail() {
  echo "$check: FAILED: $*" >&2
  exit 1
}

# How long the gateway simulator and the program may take to come up.
readonly RELAY_START_TIMEOUT_S=90

# Waits until the file has a line matching the extended pattern; fails when the process ends first.
wait_for_line() {
  local file=$1 pattern=$2 pid=$3 what=$4 deadline=$((SECONDS + RELAY_START_TIMEOUT_S))
  until grep -Eq "$pattern" "$file" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || fail "$what ended before it was ready: $(cat "$file")"
    ((SECONDS < deadline)) || fail "$what did not come up within ${RELAY_START_TIMEOUT_S}s: $(cat "$file")"
    sleep 0.1
  done
}

# Starts the gateway simulator and writes FOLDER/models.json, one model "echo" that it serves.
start_gateway() {
  "$gateway_sim" --port 0 --http-port 0 --quiet >"$tmp/gateway" 2>&1 &
  pids+=($!)
  wait_for_line "$tmp/gateway" '^gateway-sim listening ws=[0-9]+' "${pids[-1]}" "the gateway simulator"
  local ws_port
  ws_port="$(sed -nE 's/^gateway-sim listening ws=([0-9]+).*/\1/p' "$tmp/gateway")"
  printf '{"models":[{"id":"sim-echo","name":"echo","provider":"sim","address":"ws://127.0.0.1:%s/"}]}\n' \
    "$ws_port" >"$1/models.json"
}

# A loopback port free at the moment: the program's, instead of the shared 8833.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# A fresh client key; the test command's secrets scan learns it through PELLORAND_TEST_LOGS.
new_key() {
  local key
  key="sk-$1-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
  if [[ -n "${PELLORAND_TEST_LOGS:-}" ]]; then echo "$key" >>"$PELLORAND_TEST_LOGS/secrets.txt"; fi
  echo "$key"
}

# Waits until the program started as pid answers on port with key.
wait_listening() {
  local pid=$1 port=$2 key=$3 log=$4 deadline=$((SECONDS + RELAY_START_TIMEOUT_S))
  until curl -fs -o /dev/null "http://127.0.0.1:$port/v1/models" -H "Authorization: Bearer $key"; do
    kill -0 "$pid" 2>/dev/null || fail "the installed program ended at start: $(cat "$log")"
    ((SECONDS < deadline)) || fail "the installed program did not listen within ${RELAY_START_TIMEOUT_S}s: $(cat "$log")"
    sleep 0.2
  done
}

# Sends a streamed chat completion of text to model "echo" and checks the answer: server-sent
# events that carry the text back and end with [DONE]. Prints the events' count and text.
streamed_call() {
  local port=$1 key=$2 text=$3 answer="$tmp/answer" got
  curl -fsN "http://127.0.0.1:$port/v1/chat/completions" -H "Authorization: Bearer $key" \
    -H 'Content-Type: application/json' \
    -d "{\"model\":\"echo\",\"stream\":true,\"messages\":[{\"role\":\"user\",\"content\":\"$text\"}]}" \
    >"$answer" || fail "the streamed call failed: $(cat "$answer")"
  grep -q '^data: \[DONE\]' "$answer" || fail "the stream did not end with [DONE]: $(cat "$answer")"
  got="$(tr -d '\r' <"$answer" | sed -n 's/^data: \({.*}\)$/\1/p' | python3 -c 'import json, sys
print("".join((json.loads(l)["choices"][0]["delta"].get("content") or "") for l in sys.stdin))')"
  [[ "$got" == *"$text"* ]] || fail "the stream carried '$got'"
  echo "$(grep -c '^data: ' "$answer") events, '$got'"
}
