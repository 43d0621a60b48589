#!/usr/bin/env bash
# Profiles the program under the benchmark's loads: whole answers at c=50, streams at c=1, and
# streams paced like a real model at c=50.
#   bench/profile.sh                      perf record -g (cpu-clock: this VM has no hardware counters)
#   PROFILER=callgrind bench/profile.sh   instruction counts, the same from run to run
#   bench/profile.sh instructions         prints instructions per relayed 200 B request (callgrind):
#                                         the program's total and the part in JSON functions, on the
#                                         chat route and on the two translated ones (whole, c=50)
# Profiles go to $OUT/profile-<profiler>-<load>.txt: the hottest functions, self and with callees.
# Under callgrind the counters are zeroed once the warm-up's requests are answered, so a profile
# holds the measured requests alone, without start-up.
set -euo pipefail

MODE=${1:-profile}
PROFILER=${PROFILER:-perf}
[[ $MODE == instructions ]] && PROFILER=callgrind
# The loads profiled, by name (see load_args).
LOADS=${LOADS:-whole-c50 stream-c1 paced-c50}
# Seconds of load sampled by perf per profile.
DURATION=${DURATION:-8}
# Requests of each load under callgrind, which runs the program about 50 times slower.
CALLGRIND_REQUESTS=${CALLGRIND_REQUESTS:-1000}
# Requests before the counters are zeroed: connections open, the gateway client dialled, caches warm.
CALLGRIND_WARMUP_S=${CALLGRIND_WARMUP_S:-5}
# perf samples per second; with DWARF stacks of 16 KiB this keeps a profile near 100 MB.
PERF_HZ=499
# Lines of each report kept in the results.
TOP=40
# Port 8833 is shared with the test suite: wait this long for a running test to let it go.
PORT_WAIT_S=300
# The program listens well within this (far longer under valgrind).
START_TIMEOUT_S=60
# A stopped program gets this long to exit (callgrind writes its file on the way out).
STOP_GRACE_S=20
# callgrind_control returns before the dump is on disk: wait this long for it.
DUMP_TIMEOUT_S=60
# The paced simulator, as bench/run.sh runs it: first event after 300 ms, then 50 events 20 ms apart.
PACED_LATENCY_MS=300
PACED_CHUNKS=50
PACED_INTERVAL_MS=20
PACED_STREAM_S=$(awk -v l=$PACED_LATENCY_MS -v n=$PACED_CHUNKS -v i=$PACED_INTERVAL_MS 'BEGIN { printf "%.2f", (l + (n + 1) * i) / 1000 }')
KEY=sk-bench-0123456789abcdef
# The program's port: 8833 unless PELLORAND_HTTP_PORT moves it, which lets a profile run beside the tests.
PORT=${PROGRAM_PORT:-8833}
export PELLORAND_HTTP_PORT=$PORT

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT/build/bench
# Where the profiles go: a scratch folder keeps a trial run from touching the committed ones.
OUT=${OUT:-$ROOT/bench/results}
[[ $OUT == /* ]] || OUT=$PWD/$OUT
LOADGEN=$BUILD/bench/loadgen

log() { printf '[profile] %s\n' "$*" >&2; }
die() { log "FAILED: $*"; exit 1; }

case $MODE in profile | instructions) ;; *) die "usage: bench/profile.sh [profile|instructions]" ;; esac
case $PROFILER in
  perf) command -v perf >/dev/null || { apt-get update -qq && apt-get install -y -qq linux-perf >/dev/null; } ;;
  callgrind) command -v valgrind >/dev/null || { apt-get update -qq && apt-get install -y -qq valgrind >/dev/null; } ;;
  *) die "PROFILER is perf or callgrind" ;;
esac
[[ -f $BUILD/build.ninja ]] || cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLORAND_TESTS=OFF >/dev/null 2>&1
ninja -C "$BUILD" -j2 pellorand gateway-sim loadgen >/dev/null 2>&1 || die "build failed"

TMP=$(mktemp -d /tmp/pellorand-profile.XXXXXX)
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  sleep 1
  for pid in "${PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
forget() { local keep=() p; for p in "${PIDS[@]}"; do [[ $p == "$1" ]] || keep+=("$p"); done; PIDS=("${keep[@]}"); }

# SIGTERM, then SIGKILL past the grace: a program with requests stuck in it does not stop on SIGTERM.
stop() {
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq $((STOP_GRACE_S * 20))); do kill -0 "$1" 2>/dev/null || break; sleep 0.05; done
  kill -KILL "$1" 2>/dev/null || true
  { wait "$1"; } 2>/dev/null || true
  forget "$1"
}

# The simulators as bench/run.sh runs them (see there for the single thread): prints the ws port.
# It runs in a command substitution, a subshell of its own, so the pid goes through a file.
start_sim() {  # name [options...]
  local name=$1
  shift
  "$BUILD/tools/gateway-sim" --port 0 --http-port 0 --quiet --threads 1 "$@" >"$TMP/$name.out" 2>&1 &
  echo $! >"$TMP/$name.pid"
  for _ in $(seq 100); do grep -q listening "$TMP/$name.out" && break; sleep 0.05; done
  local ws
  ws=$(sed -n 's/.*ws=\([0-9]*\).*/\1/p' "$TMP/$name.out")
  [[ -n $ws ]] || die "the simulator ($name) did not start"
  echo "$ws"
}
SIM_WS=$(start_sim sim --chunks 10 --chunk-interval-ms 1)
PIDS+=("$(<"$TMP/sim.pid")")
PACED_WS=$(start_sim paced --latency-ms "$PACED_LATENCY_MS" --chunks "$PACED_CHUNKS" --chunk-interval-ms "$PACED_INTERVAL_MS")
PIDS+=("$(<"$TMP/paced.pid")")
printf '{"models":[%s,%s]}\n' \
  "{\"id\":\"sim-echo\",\"name\":\"echo\",\"provider\":\"sim\",\"address\":\"ws://127.0.0.1:$SIM_WS/\"}" \
  "{\"id\":\"sim-paced\",\"name\":\"paced\",\"provider\":\"sim\",\"address\":\"ws://127.0.0.1:$PACED_WS/\"}" \
  >"$TMP/models.json"

for _ in $(seq $((PORT_WAIT_S * 2))); do port_busy "$PORT" || break; sleep 0.5; done
port_busy "$PORT" && die "port $PORT stayed in use"

# A 200 B request for each translated API, asking the echo model to repeat its padded text.
for api in responses messages; do
  case $api in
    responses) head='{"model":"echo","input":"' tail='"}' ;;
    messages) head='{"model":"echo","max_tokens":256,"messages":[{"role":"user","content":"' tail='"}]}' ;;
  esac
  printf '%s%s%s' "$head" "$(head -c $((200 - ${#head} - ${#tail})) /dev/zero | tr '\0' x)" "$tail" >"$TMP/body-$api.json"
done

# The load generator's options of a load as LOAD_OPTIONS, its warm-up under perf as LOAD_WARMUP.
load_args() {
  LOAD_WARMUP=1
  case $1 in
    whole-c50) LOAD_OPTIONS=(-c 50 --body-size 200) ;;
    stream-c1) LOAD_OPTIONS=(-c 1 --body-size 200 --stream) ;;
    whole-large-c1) LOAD_OPTIONS=(-c 1 --body-size 204800) ;;
    # The translated APIs, with the 200 B bodies bench/run.sh compares with the chat route's.
    responses-c50) LOAD_OPTIONS=(-c 50 --body-size 200 --path /v1/responses --body-file "$TMP/body-responses.json") ;;
    messages-c50) LOAD_OPTIONS=(-c 50 --body-size 200 --path /v1/messages --body-file "$TMP/body-messages.json") ;;
    # Connections start a stream apart in all, so that their streams do not run in lockstep.
    paced-c50)
      LOAD_OPTIONS=(-c 50 --body-size 200 --stream --model paced --ramp "$PACED_STREAM_S")
      LOAD_WARMUP=$(awk -v s="$PACED_STREAM_S" 'BEGIN { printf "%.0f", 2 * s + 1 }')
      ;;
    *) die "unknown load $1 (whole-c50, stream-c1, whole-large-c1, paced-c50, responses-c50, messages-c50)" ;;
  esac
}

# Starts the program (under callgrind when profiling with it) and sets PROGRAM_PID.
start_program() {  # name
  local program=("$BUILD/pellorand" --headless --models "$TMP/models.json" --log.path "$TMP/logs-$1"
    --history.path "$TMP/history-$1.db")
  export PELLORAND_CLIENT_KEY=$KEY PELLORAND_USER_ID=42 PELLORAND_USER_TOKEN=tok-bench-0123456789
  if [[ $PROFILER == callgrind ]]; then
    valgrind --tool=callgrind --callgrind-out-file="$TMP/$1.callgrind" "${program[@]}" >"$TMP/$1.out" 2>&1 &
  else
    "${program[@]}" >"$TMP/$1.out" 2>&1 &
  fi
  PROGRAM_PID=$!
  PIDS+=("$PROGRAM_PID")
  for _ in $(seq $((START_TIMEOUT_S * 20))); do port_busy "$PORT" && break; sleep 0.05; done
  port_busy "$PORT" || die "the program did not listen: $(tail -5 "$TMP/$1.out")"
}

# Runs `load` under callgrind with the counters zeroed after the warm-up; the dump of the measured
# requests is $TMP/<name>.callgrind.1, the loadgen's JSON line $TMP/<name>.json.
callgrind_run() {  # name loadgen options...
  local name=$1
  shift
  start_program "$name"
  cat >"$TMP/pause-$name.sh" <<EOF
#!/bin/sh
case \$1 in
  start) exec callgrind_control --zero $PROGRAM_PID >/dev/null ;;
  end) exec callgrind_control --dump=measured $PROGRAM_PID >/dev/null ;;
esac
EOF
  chmod +x "$TMP/pause-$name.sh"
  "$LOADGEN" --port "$PORT" -H "Authorization: Bearer $KEY" --label "$name" "$@" -w "$CALLGRIND_WARMUP_S" \
    -n "$CALLGRIND_REQUESTS" --pause-cmd "$TMP/pause-$name.sh" >"$TMP/$name.json" ||
    die "the load generator failed on $name"
  for _ in $(seq $((DUMP_TIMEOUT_S * 10))); do [[ -s $TMP/$name.callgrind.1 ]] && break; sleep 0.1; done
  stop "$PROGRAM_PID"
  [[ -s $TMP/$name.callgrind.1 ]] || die "callgrind wrote no dump of the measured requests"
  for _ in $(seq 200); do port_busy "$PORT" || break; sleep 0.05; done
}

# Instructions per relayed request of one load, with the part in JSON functions.
instructions() {  # name loadgen options...
  local name=$1
  shift
  callgrind_run "$name" "$@"
  local ok events
  ok=$(node -p "JSON.parse(require('fs').readFileSync('$TMP/$name.json', 'utf8')).ok")
  events=$(node -p "Math.round(JSON.parse(require('fs').readFileSync('$TMP/$name.json', 'utf8')).events_mean * $ok)")
  echo "# $name ($*): $ok requests answered, $events events"
  node "$ROOT/bench/instructions.mjs" "$TMP/$name.callgrind.1" "$ok" "$events"
}

# One profile: load name.
profile() {
  local name=$1
  load_args "$name"
  local options=("${LOAD_OPTIONS[@]}")
  if [[ $PROFILER == callgrind ]]; then
    callgrind_run "$name" "${options[@]}"
    # Calls under way when the counters were zeroed are written with a count of 0, and
    # callgrind_annotate then books their whole cost to the caller's own (thread start: 100 %).
    local file=$TMP/$name.callgrind.annotate
    sed 's/^calls=0 /calls=1 /' "$TMP/$name.callgrind.1" >"$file"
    {
      echo "# callgrind, $CALLGRIND_REQUESTS requests after $CALLGRIND_WARMUP_S s of warm-up: ${options[*]}"
      callgrind_annotate --inclusive=no "$file" 2>/dev/null | cut -c1-200 | head -n $((TOP + 20)) || true
      echo
      echo "# the program's functions, with callees"
      callgrind_annotate --inclusive=yes "$file" 2>/dev/null | grep -E 'pellorand::|boost::json::|fmt::|PROGRAM TOTALS' |
        cut -c1-200 | head -n "$TOP" || true
    } >"$OUT/profile-$PROFILER-$name.txt"
  else
    start_program "$name"
    local pid=$PROGRAM_PID
    "$LOADGEN" --port "$PORT" -H "Authorization: Bearer $KEY" --label "$name" "${options[@]}" \
      -w "$LOAD_WARMUP" -d $((DURATION + 2)) >/dev/null &
    local gen=$!
    PIDS+=("$gen")
    sleep "$LOAD_WARMUP"
    perf record -q -e cpu-clock -F "$PERF_HZ" --call-graph dwarf,16384 -p "$pid" -o "$TMP/$name.data" -- sleep "$DURATION" 2>/dev/null
    wait "$gen" || die "the load generator failed on $name"
    forget "$gen"
    stop "$pid"
    {
      echo "# perf cpu-clock, ${DURATION} s: ${options[*]}"
      echo "# self"
      perf report -i "$TMP/$name.data" --no-children --sort symbol --stdio -g none --percent-limit 0.5 2>/dev/null |
        grep -E '^ +[0-9]' | sed 's/ *$//' | cut -c1-200 | head -n "$TOP" || true
      echo
      # Asio's plumbing is on every stack; the program's own functions say where the time goes.
      echo "# the program's functions, with callees"
      perf report -i "$TMP/$name.data" --children --sort symbol --stdio -g none --percent-limit 1 2>/dev/null |
        grep -E '^ +[0-9].*(pellorand::|boost::json::|fmt::)' | sed 's/ *$//' | cut -c1-200 | head -n "$TOP" || true
    } >"$OUT/profile-$PROFILER-$name.txt"
    for _ in $(seq 200); do port_busy "$PORT" || break; sleep 0.05; done
  fi
  log "wrote $OUT/profile-$PROFILER-$name.txt"
}

if [[ $MODE == instructions ]]; then
  for load in whole-c50 responses-c50 messages-c50 stream-c1; do
    load_args "$load"
    instructions "$load" "${LOAD_OPTIONS[@]}"
  done
  exit 0
fi
mkdir -p "$OUT"
for load in $LOADS; do profile "$load"; done
