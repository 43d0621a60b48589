#!/usr/bin/env bash
# Measures the program's local API against a direct connection to the gateway simulator, nginx and
# the npm gateway @portkey-ai/gateway, all relaying the same simulator's answers: latency, throughput,
# memory, start-up, and the CPU time the relaying processes spend per request. Writes
# results.md, results.json and latency.png to $OUT (bench/results). A missed budget is reported, not
# fatal: the exit status is non-zero only when something could not be run, and whatever could not
# be run is named in the report and fails the budgets that need it.
set -euo pipefail

# ---- settings ----
# Measured seconds per scenario: 8 scenarios x 4 paths, the recording comparison and the repeats
# must stay within about 10 minutes (8 s: about 8 minutes on a 2-core machine; 42 runs of the load
# generator take DURATION plus a warm-up each).
DURATION=${DURATION:-8}
# Load before measuring: connections open, allocators and node's JIT settle.
WARMUP=${WARMUP:-1}
# The concurrency of the throughput and memory-under-load figures.
HIGH=50
SMALL_BYTES=200
LARGE_BYTES=204800
# Content events of a streamed answer (the simulator adds the closing chunk and [DONE]).
CHUNKS=10
# The simulator's pause between events: long enough that every event is a read of its own on every
# path, so the gaps measure relaying and not how the kernel happened to batch a burst.
CHUNK_INTERVAL_MS=1
# The paced scenario, shaped like a real model: the first event after PACED_LATENCY_MS, then
# PACED_CHUNKS content events PACED_INTERVAL_MS apart (plus the closing chunk and [DONE]), c=HIGH.
PACED_LATENCY_MS=300
PACED_CHUNKS=50
PACED_INTERVAL_MS=20
# One paced stream lasts this long; the connections start that far apart in all, so that their
# streams do not run in lockstep, and the warm-up covers the spread and one whole stream more.
PACED_STREAM_S=$(awk -v l=$PACED_LATENCY_MS -v n=$PACED_CHUNKS -v i=$PACED_INTERVAL_MS 'BEGIN { printf "%.2f", (l + (n + 1) * i) / 1000 }')
PACED_WARMUP=$(awk -v s="$PACED_STREAM_S" 'BEGIN { printf "%.2f", 2 * s + 0.5 }')
# Runs each of the program with request recording off and on (taking turns, a fresh process each):
# their medians decide the recording budget.
HISTORY_REPEATS=3
# Extra runs of the direct path, whose spread is the noise of its latency figures.
NOISE_REPEATS=2
# The APIs whose whole 200 B answers are compared at c=HIGH, and the rounds of that comparison.
APIS=(chat responses messages)
API_REPEATS=3
# Translations of the large agent's request timed per API (thread CPU time; the median decides).
TRANSLATE_RUNS=200
# The allocators the program is run with in turns, and the rounds of that comparison: its own
# ("linked": jemalloc on Linux, glibc's when built without it) and others put before it (LD_PRELOAD).
ALLOCATORS=(linked mimalloc)
ALLOCATOR_REPEATS=3
# Start-to-listen measurements; the best is the figure, the median is shown beside it.
START_RUNS=7
PEER_START_RUNS=3
# Idle memory is read this long after the program listens, once start-up work is done.
IDLE_SETTLE_S=2
# How often memory is sampled under load.
RSS_SAMPLE_S=0.2
# Port 8833 is shared with the test suite: wait this long for a running test to let it go.
PORT_WAIT_S=300
# A server gets this long to exit after SIGTERM before it is killed (and the stop is reported).
STOP_GRACE_S=10
# Servers start listening well within this; longer means they failed.
START_TIMEOUT_S=30
# 1: load generator on CPU 0, the simulator and the server measured on CPU 1. Off by default: on two
# cores it made figures worse, since a server's threads then wait on each other for time slices.
PIN=${PIN:-0}
# One simulator thread: with two, every request crosses threads and the baseline's p99 doubles.
SIM_THREADS=1

# The program's port: 8833 unless PELLORAND_HTTP_PORT moves it, which lets a run go beside the tests.
PROGRAM_PORT=${PROGRAM_PORT:-8833}
export PELLORAND_HTTP_PORT=$PROGRAM_PORT
KEY=sk-bench-0123456789abcdef

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT/build/bench
BENCH=$ROOT/bench
# Where the results go: a scratch folder keeps a trial run from touching the committed figures.
OUT=${OUT:-$BENCH/results}
[[ $OUT == /* ]] || OUT=$PWD/$OUT
PEERS=$BENCH/peers
LOADGEN=$BUILD/bench/loadgen
SIM=$BUILD/tools/gateway-sim
PROGRAM=$BUILD/pellorand

log() { printf '[bench] %s\n' "$*" >&2; }
die() { log "FAILED: $*"; exit 1; }
BEGAN=$SECONDS

# ---- tools and build ----
need_packages=()
command -v nginx >/dev/null || need_packages+=(nginx-light)
command -v gnuplot >/dev/null || need_packages+=(gnuplot-nox)
command -v node >/dev/null || need_packages+=(nodejs npm)
command -v taskset >/dev/null || need_packages+=(util-linux)
command -v cmake >/dev/null || need_packages+=(cmake)
command -v ninja >/dev/null || need_packages+=(ninja-build)
# The allocators the program's own is measured against (bench/allocators.sh).
[[ -e /usr/lib/x86_64-linux-gnu/libmimalloc.so ]] || need_packages+=(libmimalloc-dev)
[[ -e /usr/lib/x86_64-linux-gnu/libjemalloc.so ]] || need_packages+=(libjemalloc-dev)
if ((${#need_packages[@]})); then
  log "installing ${need_packages[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need_packages[@]}" >/dev/null
  # Where an init system runs, the package starts a system-wide nginx on port 80: the benchmark
  # runs its own, on loopback only.
  if [[ " ${need_packages[*]} " == *" nginx-light "* ]] && command -v systemctl >/dev/null &&
    systemctl is-active --quiet nginx 2>/dev/null; then
    systemctl disable --now nginx >/dev/null 2>&1 || true
  fi
fi
if [[ ! -d $PEERS/node_modules/@portkey-ai/gateway || $PEERS/package-lock.json -nt $PEERS/node_modules ]]; then
  log "npm ci in bench/peers"
  # Without it the npm gateway's path is reported as not run; the others still are.
  (cd "$PEERS" && npm ci --no-audit --no-fund --loglevel=error >/dev/null) || log "npm ci in bench/peers failed"
fi
if [[ ! -f $BUILD/build.ninja ]]; then
  log "configuring $BUILD"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLORAND_TESTS=OFF >/dev/null 2>&1 ||
    die "cmake could not configure $BUILD"
fi

# ---- processes: every one started here is stopped on the way out ----
TMP=$(mktemp -d /tmp/pellorand-bench.XXXXXX)
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

log "building pellorand gateway-sim loadgen translate-bench (Release)"
ninja -C "$BUILD" -j2 pellorand gateway-sim loadgen translate-bench >"$TMP/build.log" 2>&1 || die "build: $(tail -20 "$TMP/build.log")"
"$LOADGEN" --self-test >/dev/null || die "the load generator's self-test failed"

forget() { local keep=() p; for p in "${PIDS[@]}"; do [[ $p == "$1" ]] || keep+=("$p"); done; PIDS=("${keep[@]}"); }

if [[ $PIN == 1 ]]; then
  LOAD_CPU=(taskset -c 0)
  SERVER_CPU=(taskset -c 1)
else
  LOAD_CPU=()
  SERVER_CPU=()
fi

free_port() { node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'; }

wait_port() {  # port timeout_s
  local deadline=$((SECONDS + $2))
  until (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Seconds a process took to exit after SIGTERM; kills it and prints "killed" past the grace.
stop_process() {
  local pid=$1 start=$EPOCHREALTIME
  kill -TERM "$pid" 2>/dev/null || { forget "$pid"; echo 0; return; }
  for _ in $(seq $((STOP_GRACE_S * 20))); do
    if ! kill -0 "$pid" 2>/dev/null; then
      forget "$pid"
      wait "$pid" 2>/dev/null || true
      awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f\n", b - a }'
      return
    fi
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
  { wait "$pid"; } 2>/dev/null || true
  forget "$pid"
  echo killed
}

# Resident memory in KiB of a process and its children (nginx's workers): "rss hwm".
memory_of() {
  local pids=("$1") total_rss=0 total_hwm=0 p rss hwm
  mapfile -t -O 1 pids < <(ps --ppid "$1" -o pid= 2>/dev/null | tr -d ' ')
  for p in "${pids[@]}"; do
    [[ -r /proc/$p/status ]] || continue
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$p/status")
    hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$p/status")
    total_rss=$((total_rss + ${rss:-0}))
    total_hwm=$((total_hwm + ${hwm:-0}))
  done
  echo "$total_rss $total_hwm"
}

# Largest resident memory seen while the load runs; written to $1 when the sampler is stopped.
start_sampler() {  # file pid
  (
    max=0
    trap 'echo $max > "$1"; exit 0' TERM
    while :; do
      read -r rss _ < <(memory_of "$2")
      ((rss > max)) && max=$rss
      sleep "$RSS_SAMPLE_S"
    done
  ) &
  SAMPLER=$!
  PIDS+=("$SAMPLER")
}
stop_sampler() { kill -TERM "$SAMPLER"; wait "$SAMPLER" 2>/dev/null || true; forget "$SAMPLER"; }

RAW=$TMP/raw.jsonl
: >"$RAW"
record() { printf '{"kind":"%s","path":"%s",%s}\n' "$1" "$2" "$3" >>"$RAW"; }
json_text() { node -e 'process.stdout.write(JSON.stringify(process.argv[1]))' "$1"; }

# Something that could not be run: the report names it and fails every budget that needs it, and
# the run ends with a non-zero status once everything else is measured.
FAILURES=0
failed() {  # path scenario why
  log "FAILED: $1 $2: $3"
  record failed "$1" "\"scenario\":\"$2\",\"why\":$(json_text "$3")"
  FAILURES=$((FAILURES + 1))
}

# Whose CPU time the load generator reads over each measured interval: the relaying processes
# (comma-separated pids) and the simulator that answers them. Set before each path's scenarios.
RELAY_PIDS=""
SIM_PIDS=""

# One scenario against one path: path label stream connections bytes port [loadgen options...]
# stream is 0 (whole answers), 1 (streams) or paced (streams of the paced simulator's model).
measure() {
  local path=$1 label=$2 stream=$3 conns=$4 bytes=$5 port=$6
  shift 6
  local warmup=$WARMUP
  [[ $stream == paced ]] && warmup=$PACED_WARMUP
  local args=(--port "$port" -c "$conns" -d "$DURATION" -w "$warmup" --body-size "$bytes" --label "$path/$label"
    --cpu "relay=$RELAY_PIDS" --cpu "sim=$SIM_PIDS")
  [[ $stream != 0 ]] && args+=(--stream)
  [[ $stream == paced ]] && args+=(--model paced --ramp "$PACED_STREAM_S")
  local result
  if ! result=$("${LOAD_CPU[@]}" "$LOADGEN" "${args[@]}" "$@" 2>"$TMP/loadgen.err"); then
    failed "$path" "$label" "the load generator failed: $(tail -3 "$TMP/loadgen.err")"
    return 0
  fi
  cat "$TMP/loadgen.err" >&2
  record run "$path" "\"scenario\":\"$label\",\"stream\":$([[ $stream != 0 ]] && echo true || echo false),\"result\":$result"
}

SCENARIOS=(
  "whole-small-c1 0 1 $SMALL_BYTES"
  "whole-small-c$HIGH 0 $HIGH $SMALL_BYTES"
  "stream-small-c1 1 1 $SMALL_BYTES"
  "stream-small-c$HIGH 1 $HIGH $SMALL_BYTES"
  "whole-large-c1 0 1 $LARGE_BYTES"
  "whole-large-c$HIGH 0 $HIGH $LARGE_BYTES"
  "stream-large-c1 1 1 $LARGE_BYTES"
)

PACED_LABEL="paced-small-c$HIGH"

# Runs every scenario against one path, the paced one last against paced_port, with the load
# generator's options, or paced_options for the paced one when given (the npm gateway names its
# upstream in a header); memory of `pid` is sampled during the high-concurrency ones.
measure_all() {  # path port paced_port pid [options...] [-- paced_options...]
  local path=$1 port=$2 paced_port=$3 pid=$4
  shift 4
  local options=() paced=()
  while (($#)) && [[ $1 != -- ]]; do options+=("$1"); shift; done
  if (($#)); then
    shift
    paced=("$@")
  else
    paced=("${options[@]}")
  fi
  local s label stream conns bytes load_max=0 relay_pids=$RELAY_PIDS sim_pids=$SIM_PIDS
  for s in "${SCENARIOS[@]}" "$PACED_LABEL paced $HIGH $SMALL_BYTES"; do
    read -r label stream conns bytes <<<"$s"
    local target=$port extra=("${options[@]}")
    if [[ $stream == paced ]]; then
      target=$paced_port
      extra=("${paced[@]}")
      SIM_PIDS=$PACED_PID
      [[ $path == direct ]] && RELAY_PIDS=$PACED_PID
    fi
    if [[ $pid != - && $conns == "$HIGH" ]]; then start_sampler "$TMP/rss.$path" "$pid"; fi
    measure "$path" "$label" "$stream" "$conns" "$bytes" "$target" "${extra[@]}"
    RELAY_PIDS=$relay_pids SIM_PIDS=$sim_pids
    if [[ $pid != - && $conns == "$HIGH" ]]; then
      stop_sampler
      local m
      m=$(cat "$TMP/rss.$path")
      ((m > load_max)) && load_max=$m
    fi
  done
  if [[ $pid != - ]]; then
    local rss hwm
    read -r rss hwm < <(memory_of "$pid")
    record memory "$path" "\"when\":\"load\",\"rss_kib\":$load_max,\"hwm_kib\":$hwm"
  fi
}

# ---- the simulators: the one upstream of every path, and a second one paced like a real model ----
start_sim() {  # name [options...]: sets SIM_STARTED_PID, SIM_STARTED_WS, SIM_STARTED_HTTP
  local name=$1
  shift
  "${SERVER_CPU[@]}" "$SIM" --port 0 --http-port 0 --quiet --threads "$SIM_THREADS" "$@" >"$TMP/$name.out" 2>&1 &
  SIM_STARTED_PID=$!
  PIDS+=("$SIM_STARTED_PID")
  for _ in $(seq $((START_TIMEOUT_S * 20))); do grep -q listening "$TMP/$name.out" && break; sleep 0.05; done
  SIM_STARTED_WS=$(sed -n 's/.*ws=\([0-9]*\).*/\1/p' "$TMP/$name.out")
  SIM_STARTED_HTTP=$(sed -n 's/.*http=\([0-9]*\).*/\1/p' "$TMP/$name.out")
  [[ -n $SIM_STARTED_WS && -n $SIM_STARTED_HTTP ]] || die "the simulator ($name) did not start: $(cat "$TMP/$name.out")"
}
log "starting the gateway simulators"
start_sim sim --chunks "$CHUNKS" --chunk-interval-ms "$CHUNK_INTERVAL_MS"
SIM_PID=$SIM_STARTED_PID SIM_WS=$SIM_STARTED_WS SIM_HTTP=$SIM_STARTED_HTTP
start_sim paced --latency-ms "$PACED_LATENCY_MS" --chunks "$PACED_CHUNKS" --chunk-interval-ms "$PACED_INTERVAL_MS"
PACED_PID=$SIM_STARTED_PID PACED_WS=$SIM_STARTED_WS PACED_HTTP=$SIM_STARTED_HTTP

# ---- 1. direct: the simulator is the relay as well ----
log "direct: loadgen -> simulator http://127.0.0.1:$SIM_HTTP (paced: $PACED_HTTP)"
RELAY_PIDS=$SIM_PID SIM_PIDS=$SIM_PID
measure_all direct "$SIM_HTTP" "$PACED_HTTP" -
for i in $(seq "$NOISE_REPEATS"); do
  measure "direct-repeat-$i" whole-small-c1 0 1 "$SMALL_BYTES" "$SIM_HTTP"
  measure "direct-repeat-$i" stream-small-c1 1 1 "$SMALL_BYTES" "$SIM_HTTP"
done

# ---- 2. the program ----
if port_busy "$PROGRAM_PORT"; then
  log "port $PROGRAM_PORT is in use (a test run?): waiting up to $PORT_WAIT_S s"
  for _ in $(seq $((PORT_WAIT_S * 2))); do port_busy "$PROGRAM_PORT" || break; sleep 0.5; done
  port_busy "$PROGRAM_PORT" && die "port $PROGRAM_PORT stayed in use"
fi
printf '{"models":[%s,%s]}\n' \
  "{\"id\":\"sim-echo\",\"name\":\"echo\",\"provider\":\"sim\",\"address\":\"ws://127.0.0.1:$SIM_WS/\"}" \
  "{\"id\":\"sim-paced\",\"name\":\"paced\",\"provider\":\"sim\",\"address\":\"ws://127.0.0.1:$PACED_WS/\"}" \
  >"$TMP/models.json"
export PELLORAND_CLIENT_KEY=$KEY PELLORAND_USER_ID=42 PELLORAND_USER_TOKEN=tok-bench-0123456789
# Logs and the request history of each start go to files of their own in the scratch folder, so
# that runs do not pile up records (a program without the history options ignores them).
mkdir -p "$TMP/history"
program_args() {  # name [options...]
  local name=$1
  shift
  echo --headless --models "$TMP/models.json" --log.path "$TMP/logs-$name" --history.path "$TMP/history/$name.db" "$@"
}

# Starts the program in the background: sets PROGRAM_PID, or returns 1 when it does not listen.
start_program() {  # name [options...]
  # shellcheck disable=SC2046
  "${SERVER_CPU[@]}" "$PROGRAM" $(program_args "$@") >"$TMP/program-$1.out" 2>&1 &
  PROGRAM_PID=$!
  PIDS+=("$PROGRAM_PID")
  wait_port "$PROGRAM_PORT" "$START_TIMEOUT_S" && return 0
  stop_process "$PROGRAM_PID" >/dev/null
  return 1
}

wait_port_free() { for _ in $(seq $((STOP_GRACE_S * 20))); do port_busy "$1" || break; sleep 0.05; done; }

# Start-up is timed unpinned: the poller sleeps between connects, and pinning would need a taskset
# exec inside the measured time.
log "program: start to listening, $START_RUNS runs"
for i in $(seq "$START_RUNS"); do
  # shellcheck disable=SC2046
  if ! t=$("$LOADGEN" --port "$PROGRAM_PORT" --time-listen -- "$PROGRAM" $(program_args "start-$i") \
    2>>"$TMP/program-start.out"); then
    failed pellorand start "the program did not listen: $(tail -5 "$TMP/program-start.out")"
    break
  fi
  record start pellorand "${t:1:${#t}-2}"
  wait_port_free "$PROGRAM_PORT"
done

api_path() {
  case $1 in
    chat) echo /v1/chat/completions ;;
    responses) echo /v1/responses ;;
    messages) echo /v1/messages ;;
  esac
}
# A request of SMALL_BYTES for each API, asking the echo model to repeat its padded text.
api_body() {  # api
  local head tail pad
  case $1 in
    chat) head='{"model":"echo","messages":[{"role":"user","content":"' tail='"}]}' ;;
    responses) head='{"model":"echo","input":"' tail='"}' ;;
    messages) head='{"model":"echo","max_tokens":256,"messages":[{"role":"user","content":"' tail='"}]}' ;;
  esac
  pad=$((SMALL_BYTES - ${#head} - ${#tail}))
  printf '%s%s%s' "$head" "$(head -c "$pad" /dev/zero | tr '\0' x)" "$tail"
}
for api in "${APIS[@]}"; do api_body "$api" >"$TMP/body-$api.json"; done
log "program: loadgen -> http://127.0.0.1:$PROGRAM_PORT -> ws://127.0.0.1:$SIM_WS (paced: $PACED_WS)"
if start_program main; then
  sleep "$IDLE_SETTLE_S"
  read -r rss hwm < <(memory_of "$PROGRAM_PID")
  record memory pellorand "\"when\":\"idle\",\"rss_kib\":$rss,\"hwm_kib\":$hwm"
  RELAY_PIDS=$PROGRAM_PID SIM_PIDS=$SIM_PID
  measure_all pellorand "$PROGRAM_PORT" "$PROGRAM_PORT" "$PROGRAM_PID" -H "Authorization: Bearer $KEY"
  # The translated APIs against the chat route, taking turns in the same process, so that their
  # cost is a ratio of figures measured side by side.
  log "program: the three APIs, whole 200 B at c=$HIGH, $API_REPEATS rounds"
  for i in $(seq "$API_REPEATS"); do
    for api in "${APIS[@]}"; do
      measure "api-$api" "whole-small-c$HIGH-$i" 0 "$HIGH" "$SMALL_BYTES" "$PROGRAM_PORT" \
        -H "Authorization: Bearer $KEY" --path "$(api_path "$api")" --body-file "$TMP/body-$api.json"
    done
  done
  log_bytes=$(du -sb "$TMP/logs-main" | cut -f1)
  log_lines=$(cat "$TMP"/logs-main/* | wc -l)
  stop_s=$(stop_process "$PROGRAM_PID")
  record stop pellorand "\"seconds\":\"$stop_s\",\"log_bytes\":$log_bytes,\"log_lines\":$log_lines"
else
  failed pellorand all "the program did not listen: $(tail -5 "$TMP/program-main.out")"
fi
rm -rf "$TMP"/logs-* "$TMP"/history/*
wait_port_free "$PROGRAM_PORT"

# Whole 200 B answers at c=HIGH from a program started for this run alone, with `preload` (an
# allocator, or "") put before it: preload path label [program options...]
measure_fresh() {
  local preload=$1 path=$2 label=$3
  shift 3
  if ! LD_PRELOAD=$preload start_program "$path-$label" "$@"; then
    failed "$path" "$label" "the program did not listen: $(tail -5 "$TMP/program-$path-$label.out")"
    return 0
  fi
  RELAY_PIDS=$PROGRAM_PID SIM_PIDS=$SIM_PID
  measure "$path" "$label" 0 "$HIGH" "$SMALL_BYTES" "$PROGRAM_PORT" -H "Authorization: Bearer $KEY"
  stop_process "$PROGRAM_PID" >/dev/null
  rm -rf "$TMP"/logs-* "$TMP"/history/*
  wait_port_free "$PROGRAM_PORT"
}

# ---- 2a. translating one large agent's request: 60 tools and 200 KB of history, per API ----
log "program: translating a request of 60 tools and 200 KB of history"
if translated=$("$BUILD/bench/translate-bench" "$TRANSLATE_RUNS" 2>"$TMP/translate.err"); then
  while read -r line; do record translate pellorand "${line:1:${#line}-2}"; done <<<"$translated"
else
  failed translate large "translate-bench failed: $(tail -3 "$TMP/translate.err")"
fi

# ---- 2b. what recording the request history costs: whole 200 B answers at c=HIGH, off and on ----
log "program: request recording off and on, $HISTORY_REPEATS runs each"
for i in $(seq "$HISTORY_REPEATS"); do
  # off on, on off, ...: a drift of the machine's load weighs on both sides alike.
  modes=(off on)
  ((i % 2)) || modes=(on off)
  for mode in "${modes[@]}"; do
    options=()
    [[ $mode == off ]] && options=(--history.off)
    measure_fresh "" "history-$mode" "whole-small-c$HIGH-$i" "${options[@]}"
  done
done

# ---- 2c. the allocator: the program's own against mimalloc, whole 200 B answers at c=HIGH ----
log "program: allocators ${ALLOCATORS[*]}, $ALLOCATOR_REPEATS rounds"
allocator_lib() {
  case $1 in
    linked) echo "" ;;
    *) echo "/usr/lib/x86_64-linux-gnu/lib$1.so" ;;
  esac
}
for i in $(seq "$ALLOCATOR_REPEATS"); do
  for alloc in "${ALLOCATORS[@]}"; do
    measure_fresh "$(allocator_lib "$alloc")" "alloc-$alloc" "whole-small-c$HIGH-$i"
  done
done

# ---- 3. nginx ----
NGINX_PORT=$(free_port)
NGINX_PACED_PORT=$(free_port)
mkdir -p "$TMP/nginx"
user_line=""
# As root nginx would hand its workers to "nobody"; they stay with the user who runs the benchmark.
[[ $(id -u) == 0 ]] && user_line="user root;"
cat >"$TMP/nginx/nginx.conf" <<CONF
$user_line
# Two workers: the program serves its API on two threads.
worker_processes 2;
pid $TMP/nginx/nginx.pid;
error_log $TMP/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $TMP/nginx/body;
  proxy_temp_path $TMP/nginx/proxy;
  fastcgi_temp_path $TMP/nginx/fastcgi;
  uwsgi_temp_path $TMP/nginx/uwsgi;
  scgi_temp_path $TMP/nginx/scgi;
  # A long run must not close the load generator's connections every 1000 requests.
  keepalive_requests 1000000;
  client_max_body_size 64m;
  # Large request bodies stay in memory instead of a temporary file.
  client_body_buffer_size 1m;
  upstream sim {
    server 127.0.0.1:$SIM_HTTP;
    keepalive 64;
    keepalive_requests 1000000;
  }
  upstream paced {
    server 127.0.0.1:$PACED_HTTP;
    keepalive 64;
    keepalive_requests 1000000;
  }
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / {
      proxy_pass http://sim;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }
  }
  server {
    listen 127.0.0.1:$NGINX_PACED_PORT;
    location / {
      proxy_pass http://paced;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }
  }
}
CONF
nginx_cmd=(nginx -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf" -g "daemon off;")
nginx_failed() { failed nginx "$1" "$2: $(cat "$TMP/nginx.out" "$TMP/nginx/error.log" 2>/dev/null | tail -5)"; }
log "nginx: start to listening, $PEER_START_RUNS runs"
for i in $(seq "$PEER_START_RUNS"); do
  if ! t=$("$LOADGEN" --port "$NGINX_PORT" --time-listen -- "${nginx_cmd[@]}" 2>>"$TMP/nginx.out"); then
    nginx_failed start "nginx did not listen"
    break
  fi
  record start nginx "${t:1:${#t}-2}"
done
log "nginx: loadgen -> http://127.0.0.1:$NGINX_PORT -> http://127.0.0.1:$SIM_HTTP"
"${SERVER_CPU[@]}" "${nginx_cmd[@]}" >>"$TMP/nginx.out" 2>&1 &
NGINX_PID=$!
PIDS+=("$NGINX_PID")
if wait_port "$NGINX_PORT" "$START_TIMEOUT_S"; then
  sleep "$IDLE_SETTLE_S"
  # The workers relay; the master only starts them.
  NGINX_WORKERS=$(ps --ppid "$NGINX_PID" -o pid= | tr -d ' ' | paste -sd, -)
  if [[ -z $NGINX_WORKERS ]]; then
    nginx_failed all "nginx has no worker processes"
  else
    read -r rss hwm < <(memory_of "$NGINX_PID")
    record memory nginx "\"when\":\"idle\",\"rss_kib\":$rss,\"hwm_kib\":$hwm"
    RELAY_PIDS=$NGINX_WORKERS SIM_PIDS=$SIM_PID
    measure_all nginx "$NGINX_PORT" "$NGINX_PACED_PORT" "$NGINX_PID"
  fi
  stop_s=$(stop_process "$NGINX_PID")
  record stop nginx "\"seconds\":\"$stop_s\""
else
  nginx_failed all "nginx did not listen"
  stop_process "$NGINX_PID" >/dev/null
fi

# ---- 4. @portkey-ai/gateway ----
PORTKEY_PORT=$(free_port)
portkey_cmd=(env NODE_ENV=production node --import "$PEERS/listen-local.mjs"
  "$PEERS/node_modules/@portkey-ai/gateway/build/start-server.js" "--port=$PORTKEY_PORT" --headless)
portkey_failed() { failed portkey "$1" "$2: $(tail -5 "$TMP/portkey.out" 2>/dev/null)"; }
if [[ ! -f $PEERS/node_modules/@portkey-ai/gateway/build/start-server.js ]]; then
  portkey_failed all "the npm gateway is not installed in bench/peers"
else
  log "portkey: start to listening, $PEER_START_RUNS runs"
  for i in $(seq "$PEER_START_RUNS"); do
    if ! t=$("$LOADGEN" --port "$PORTKEY_PORT" --time-listen -- "${portkey_cmd[@]}" 2>>"$TMP/portkey.out"); then
      portkey_failed start "the npm gateway did not listen"
      break
    fi
    record start portkey "${t:1:${#t}-2}"
  done
  log "portkey: loadgen -> http://127.0.0.1:$PORTKEY_PORT -> http://127.0.0.1:$SIM_HTTP"
  "${SERVER_CPU[@]}" "${portkey_cmd[@]}" >>"$TMP/portkey.out" 2>&1 &
  PORTKEY_PID=$!
  PIDS+=("$PORTKEY_PID")
  if wait_port "$PORTKEY_PORT" "$START_TIMEOUT_S"; then
    if ss -Hltn "sport = :$PORTKEY_PORT" | grep -qv '127.0.0.1:'; then die "the npm gateway listens beyond 127.0.0.1"; fi
    sleep "$IDLE_SETTLE_S"
    read -r rss hwm < <(memory_of "$PORTKEY_PID")
    record memory portkey "\"when\":\"idle\",\"rss_kib\":$rss,\"hwm_kib\":$hwm"
    RELAY_PIDS=$PORTKEY_PID SIM_PIDS=$SIM_PID
    portkey_headers=(-H "x-portkey-provider: openai" -H "Authorization: Bearer $KEY")
    measure_all portkey "$PORTKEY_PORT" "$PORTKEY_PORT" "$PORTKEY_PID" \
      "${portkey_headers[@]}" -H "x-portkey-custom-host: http://127.0.0.1:$SIM_HTTP/v1" -- \
      "${portkey_headers[@]}" -H "x-portkey-custom-host: http://127.0.0.1:$PACED_HTTP/v1"
    stop_s=$(stop_process "$PORTKEY_PID")
    record stop portkey "\"seconds\":\"$stop_s\""
  else
    portkey_failed all "the npm gateway did not listen"
    stop_process "$PORTKEY_PID" >/dev/null
  fi
fi

stop_process "$SIM_PID" >/dev/null
stop_process "$PACED_PID" >/dev/null

# ---- what was measured on ----
strip -o "$TMP/pellorand.stripped" "$PROGRAM"
pinning="none: every process on both CPUs"
[[ $PIN == 1 ]] && pinning="load generator on CPU 0; simulator and the server measured on CPU 1"
node -e 'process.stdout.write(JSON.stringify(Object.fromEntries(process.argv.slice(1).map((a) => a.split(/=(.*)/s).slice(0, 2)))))' \
  "date=$(date -u +%Y-%m-%dT%H:%M:%SZ)" \
  "command=bench/run.sh" \
  "cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)" \
  "cpus=$(nproc)" \
  "memory=$(awk '/^MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)" \
  "kernel=$(uname -r)" \
  "os=$(. /etc/os-release && echo "$PRETTY_NAME")" \
  "load=$(cut -d' ' -f1-3 /proc/loadavg)" \
  "revision=$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)$(git -C "$ROOT" diff --quiet HEAD -- core backend main tools 2>/dev/null || echo +changes)" \
  "compiler=$(c++ --version | head -1)" \
  "nginx=$( (nginx -v 2>&1 || echo none) | sed 's/.*: //')" \
  "node=$(node --version)" \
  "portkey=$(node -p "require('$PEERS/node_modules/@portkey-ai/gateway/package.json').version" 2>/dev/null || echo none)" \
  "hono_node_server=$(node -p "require('$PEERS/node_modules/@hono/node-server/package.json').version" 2>/dev/null || echo none)" \
  "binary_bytes=$(stat -c %s "$PROGRAM")" \
  "binary_stripped_bytes=$(stat -c %s "$TMP/pellorand.stripped")" \
  "duration_s=$DURATION" "warmup_s=$WARMUP" "high=$HIGH" "small_bytes=$SMALL_BYTES" "large_bytes=$LARGE_BYTES" \
  "chunks=$CHUNKS" "chunk_interval_ms=$CHUNK_INTERVAL_MS" "pinning=$pinning" "sim_threads=$SIM_THREADS" \
  "paced_latency_ms=$PACED_LATENCY_MS" "paced_chunks=$PACED_CHUNKS" "paced_interval_ms=$PACED_INTERVAL_MS" \
  "paced_warmup_s=$PACED_WARMUP" "paced_ramp_s=$PACED_STREAM_S" "history_repeats=$HISTORY_REPEATS" \
  "clock_tick_us=$(awk -v t="$(getconf CLK_TCK)" 'BEGIN { print 1e6 / t }')" \
  "idle_settle_s=$IDLE_SETTLE_S" "rss_sample_s=$RSS_SAMPLE_S" "elapsed_s=$((SECONDS - BEGAN))" \
  >"$TMP/machine.json"

mkdir -p "$OUT"
node "$BENCH/report.mjs" "$RAW" "$TMP/machine.json" "$OUT"
gnuplot "$OUT/latency.gp" || die "gnuplot could not draw the chart"
rm -f "$OUT/latency.gp" "$OUT/latency.dat"
log "wrote $OUT/results.md, results.json, latency.png ($((SECONDS - BEGAN)) s)"
((FAILURES == 0)) || die "$FAILURES things could not be run: see the notes of the report"
