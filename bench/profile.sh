#!/usr/bin/env bash
# Profiles the program under the benchmark's loads: whole answers at c=50 and streams at c=1.
#   bench/profile.sh             perf record -g (cpu-clock: this VM has no hardware counters)
#   PROFILER=callgrind bench/profile.sh   instruction counts, the same from run to run
# Writes bench/results/profile-<profiler>-<load>.txt: the hottest functions, self and with callees.
set -euo pipefail

PROFILER=${PROFILER:-perf}
# Seconds of load sampled by perf per profile.
DURATION=${DURATION:-8}
# Requests of each load under callgrind, which runs the program about 50 times slower.
CALLGRIND_REQUESTS=${CALLGRIND_REQUESTS:-1000}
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
KEY=sk-bench-0123456789abcdef
# The program's port: 8833 unless PELLORAND_HTTP_PORT moves it, which lets a profile run beside the tests.
PORT=${PROGRAM_PORT:-8833}
export PELLORAND_HTTP_PORT=$PORT

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT/build/bench
OUT=$ROOT/bench/results
LOADGEN=$BUILD/bench/loadgen

log() { printf '[profile] %s\n' "$*" >&2; }
die() { log "FAILED: $*"; exit 1; }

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

# The simulator as bench/run.sh runs it (see there for the single thread).
"$BUILD/tools/gateway-sim" --port 0 --http-port 0 --quiet --threads 1 \
  --chunks 10 --chunk-interval-ms 1 >"$TMP/sim.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do grep -q listening "$TMP/sim.out" && break; sleep 0.05; done
SIM_WS=$(sed -n 's/.*ws=\([0-9]*\).*/\1/p' "$TMP/sim.out")
[[ -n $SIM_WS ]] || die "the simulator did not start"
printf '{"models":[{"id":"sim-echo","name":"echo","provider":"sim","address":"ws://127.0.0.1:%s/"}]}\n' "$SIM_WS" >"$TMP/models.json"

for _ in $(seq $((PORT_WAIT_S * 2))); do port_busy "$PORT" || break; sleep 0.5; done
port_busy "$PORT" && die "port $PORT stayed in use"

# One profile: name, then the load generator's arguments.
profile() {
  local name=$1
  shift
  local program=("$BUILD/pellorand" --headless --models "$TMP/models.json" --log.path "$TMP/logs-$name")
  export PELLORAND_CLIENT_KEY=$KEY PELLORAND_USER_ID=42 PELLORAND_USER_TOKEN=tok-bench-0123456789
  if [[ $PROFILER == callgrind ]]; then
    valgrind --tool=callgrind --callgrind-out-file="$TMP/$name.callgrind" "${program[@]}" >"$TMP/$name.out" 2>&1 &
  else
    "${program[@]}" >"$TMP/$name.out" 2>&1 &
  fi
  local pid=$!
  PIDS+=("$pid")
  for _ in $(seq $((START_TIMEOUT_S * 20))); do port_busy "$PORT" && break; sleep 0.05; done
  port_busy "$PORT" || die "the program did not listen"
  local load=("$LOADGEN" --port "$PORT" -H "Authorization: Bearer $KEY" --label "$name" "$@")
  if [[ $PROFILER == callgrind ]]; then
    "${load[@]}" -w 0 -n "$CALLGRIND_REQUESTS" >/dev/null
    # Dumped while running too, in case the program does not stop on SIGTERM.
    callgrind_control -d "$pid" >/dev/null 2>&1 || true
    stop "$pid"
    local file
    file=$(ls -S "$TMP/$name.callgrind"* | head -1)
    {
      echo "# callgrind, $CALLGRIND_REQUESTS requests: $*"
      callgrind_annotate --inclusive=no "$file" 2>/dev/null | cut -c1-200 | head -n $((TOP + 20)) || true
      echo
      echo "# the program's functions, with callees"
      callgrind_annotate --inclusive=yes "$file" 2>/dev/null | grep -E 'pellorand::|boost::json::|fmt::|PROGRAM TOTALS' |
        cut -c1-200 | head -n "$TOP" || true
    } >"$OUT/profile-$PROFILER-$name.txt"
  else
    "${load[@]}" -w 1 -d $((DURATION + 2)) >/dev/null &
    local gen=$!
    sleep 1
    perf record -q -e cpu-clock -F "$PERF_HZ" --call-graph dwarf,16384 -p "$pid" -o "$TMP/$name.data" -- sleep "$DURATION" 2>/dev/null
    wait "$gen"
    stop "$pid"
    {
      echo "# perf cpu-clock, ${DURATION} s: $*"
      echo "# self"
      perf report -i "$TMP/$name.data" --no-children --sort symbol --stdio -g none --percent-limit 0.5 2>/dev/null |
        grep -E '^ +[0-9]' | sed 's/ *$//' | cut -c1-200 | head -n "$TOP" || true
      echo
      # Asio's plumbing is on every stack; the program's own functions say where the time goes.
      echo "# the program's functions, with callees"
      perf report -i "$TMP/$name.data" --children --sort symbol --stdio -g none --percent-limit 1 2>/dev/null |
        grep -E '^ +[0-9].*(pellorand::|boost::json::|fmt::)' | sed 's/ *$//' | cut -c1-200 | head -n "$TOP" || true
    } >"$OUT/profile-$PROFILER-$name.txt"
  fi
  for _ in $(seq 200); do port_busy "$PORT" || break; sleep 0.05; done
  log "wrote $OUT/profile-$PROFILER-$name.txt"
}

mkdir -p "$OUT"
profile whole-c50 -c 50 --body-size 200
profile stream-c1 -c 1 --body-size 200 --stream
