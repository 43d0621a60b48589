#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer under AddressSanitizer and UndefinedBehaviorSanitizer
# in build/fuzz, runs each over its kept inputs (found crashes, then seeds), then fuzzes them, as many
# side by side as there are cores.
# Usage: scripts/fuzz.sh [seconds-per-target]
# Exits 0 only when every kept input passes and no fuzzing run finds a crash.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

# Short enough that the whole run, a fresh build included, stays within about three minutes on two cores.
readonly default_seconds=15
# libFuzzer runs a target on one thread: one target per core.
readonly fuzz_jobs="$(nproc)"
# Far above what any target needs, far below the machine's memory: a runaway allocation is reported as a crash.
readonly rss_limit_mb=2048
# Every target handles one input in well under a millisecond: seconds on one input is a hang.
readonly input_timeout_seconds=10
# The build shares two cores with whatever else runs on the machine.
readonly build_jobs=2

targets=(message json sse request config models)

# Longest input tried per target: room for every record the target reads, small enough to keep runs fast.
max_len() {
  case "$1" in
    json) echo 8192 ;;    # arrays nested past the 512-level limit, with room for members
    config) echo 2048 ;;  # the real document is under 300 bytes; the TOML parser is the slowest reader here
    *) echo 4096 ;;       # an envelope or body holding a few nested records
  esac
}

seconds="${1:-$default_seconds}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [seconds-per-target]  (a whole number, default $default_seconds)" >&2
  exit 2
fi
if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ not found; scripts/setup.sh installs it" >&2
  exit 2
fi

src="tests/fuzz"
out="build/fuzz"
bin="$out/fuzzers"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

echo "== fuzz: build ($out)"
mkdir -p "$out/logs"
# The targets bring their own sanitizer flags; the project's are off. Only the fuzz targets are built.
if ! cmake -S . -B "$out" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLORAND_SANITIZE=OFF -DPELLORAND_TESTS=ON -DPELLORAND_FUZZ=ON \
  -DPELLORAND_WINDOW=OFF >"$out/logs/configure.log" 2>&1; then
  cat "$out/logs/configure.log"
  echo "fuzz: configuring $out failed"
  exit 1
fi
cmake --build "$out" --target fuzzers -j"$build_jobs"

passed=0
failed=0
declare -A broken=()

fail() {
  local name=$1 log=$2 message=$3
  echo "fuzz: $name: FAILED: $message"
  grep -E "fuzz check failed|with: |ERROR: |SUMMARY: |runtime error" "$log" | head -n 8 | sed 's/^/    /' || true
  echo "    full log: $log"
  broken[$name]=1
}

echo "== fuzz: kept inputs"
for name in "${targets[@]}"; do
  log="$out/logs/$name-kept.log"
  inputs=()
  for dir in "$src/regressions/$name" "$src/corpus/$name"; do
    [[ -d "$dir" ]] || continue
    while IFS= read -r -d '' f; do inputs+=("$f"); done < <(find "$dir" -type f -print0 | sort -z)
  done
  if ((${#inputs[@]} == 0)); then
    echo "fuzz: $name: no kept inputs"
    continue
  fi
  if "$bin/${name}_fuzz" -rss_limit_mb="$rss_limit_mb" -timeout="$input_timeout_seconds" "${inputs[@]}" >"$log" 2>&1; then
    echo "fuzz: $name: ${#inputs[@]} kept inputs pass"
  else
    input="$(grep -E '^Running: ' "$log" | tail -n 1 | sed 's/^Running: //')"
    fail "$name" "$log" "kept input ${input:-?} fails; reproduce with: $bin/${name}_fuzz ${input:-<input>}"
  fi
done

# Fuzzes one target; its outcome goes to $out/results/<name> for the summary below.
fuzz_one() {
  local name=$1
  local work="$out/work/$name"
  local artifacts="$out/artifacts/$name"
  local log="$out/logs/$name.log"
  local result="$out/results/$name"
  mkdir -p "$work" "$artifacts"
  find "$artifacts" -type f -delete
  local args=(-max_total_time="$seconds" -max_len="$(max_len "$name")" -rss_limit_mb="$rss_limit_mb"
    -timeout="$input_timeout_seconds" -artifact_prefix="$artifacts/" -print_final_stats=1)
  [[ -f "$src/$name.dict" ]] && args+=(-dict="$src/$name.dict")
  # New inputs go into the first folder, the scratch one; the committed seeds are only read.
  if "$bin/${name}_fuzz" "${args[@]}" "$work" "$src/corpus/$name" >"$log" 2>&1; then
    local runs speed cov corpus
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
    speed="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")"
    cov="$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1)"
    corpus="$(find "$work" -type f | wc -l)"
    echo "ok ${runs:-?} runs, ${speed:-?} exec/s, ${cov:-cov: ?}, scratch corpus $corpus inputs" >"$result"
  else
    echo "crash $(sed -n 's/.*Test unit written to //p' "$log" | tail -n 1)" >"$result"
  fi
}

echo "== fuzz: ${seconds}s per target, $fuzz_jobs at a time"
rm -rf "$out/results"
mkdir -p "$out/results"
running=0
for name in "${targets[@]}"; do
  [[ -n "${broken[$name]:-}" ]] && continue
  fuzz_one "$name" &
  running=$((running + 1))
  if ((running >= fuzz_jobs)); then
    wait -n
    running=$((running - 1))
  fi
done
wait

for name in "${targets[@]}"; do
  if [[ -n "${broken[$name]:-}" ]]; then
    echo "fuzz: $name: not fuzzed, its kept inputs fail"
    failed=$((failed + 1))
    continue
  fi
  read -r outcome rest <"$out/results/$name"
  if [[ "$outcome" == ok ]]; then
    echo "fuzz: $name: ok: $rest"
    passed=$((passed + 1))
  else
    crash="$rest"
    fail "$name" "$out/logs/$name.log" "crash input ${crash:-not written}"
    if [[ -n "$crash" ]]; then
      echo "    reproduce: $bin/${name}_fuzz $crash"
      echo "    once the fault is fixed, copy it into $src/regressions/$name/ so every run tries it again"
    fi
    failed=$((failed + 1))
  fi
done

echo "fuzz: $passed passed, $failed failed"
((failed == 0))
