#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in their own build directory and runs each for a
# bounded time. A target that finds a crash, a leak or undefined behaviour fails the run; the
# input that did it is kept under <build>/artifacts/.
#
# Usage: scripts/run-fuzz.sh [seconds per target (default 30)] [target ...]
#   ZQ_FUZZ_BUILD     build directory (default build-fuzz in the work tree)
#   ZQ_FUZZ_PARALLEL  targets run at once (default 4)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-30}
[[ $# -gt 0 ]] && shift
if ! [[ $secs =~ ^[0-9]+$ ]] || (( secs < 1 )); then
  echo "usage: $0 [seconds per target] [target ...]" >&2
  exit 2
fi
build=${ZQ_FUZZ_BUILD:-$root/build-fuzz}

# Coverage instrumentation for every library the targets link; the targets add the fuzzer's main.
mkdir -p "$build"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZQ_FUZZ=ON \
  -DZQ_SANITIZE=address,undefined \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" --target fuzz

targets=("$@")
if (( ${#targets[@]} == 0 )); then
  while IFS= read -r bin; do targets+=("$(basename "$bin")"); done < <(find "$build/fuzz" -maxdepth 1 -type f -executable -name '*_fuzz' | sort)
fi
if (( ${#targets[@]} == 0 )); then
  echo "run-fuzz: no fuzz targets were built" >&2
  exit 1
fi

mkdir -p "$build/artifacts" "$build/logs"
# Targets run side by side, ZQ_FUZZ_PARALLEL at a time (each may take 2 GB), so the whole run
# takes a few times secs instead of secs per target; their lines are printed in order after.
parallel=${ZQ_FUZZ_PARALLEL:-4}
[[ $parallel =~ ^[1-9][0-9]*$ ]] || parallel=1

# Runs one target; its report goes to <log>.result, first line ending ", nothing found" when it passed.
run_one() {
  local name=$1 area=${1%_fuzz}
  local bin=$build/fuzz/$name src=$root/fuzz/$area corpus=$build/corpus/$area log=$build/logs/$name.log
  if [[ ! -x $bin ]]; then
    echo "run-fuzz: no target $name" >"$log.result"
    return 1
  fi
  mkdir -p "$corpus"
  local args=(-max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$build/artifacts/$name-")
  [[ -f $src/$area.dict ]] && args+=(-dict="$src/$area.dict")
  local dirs=("$corpus")
  [[ -d $src/seeds ]] && dirs+=("$src/seeds")
  if "$bin" "${args[@]}" "${dirs[@]}" >"$log" 2>&1; then
    echo "run-fuzz: $name: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs, nothing found" >"$log.result"
  else
    echo "run-fuzz: $name FAILED; the end of $log:" >"$log.result"
    tail -n 40 "$log" >>"$log.result"
    return 1
  fi
}

echo "run-fuzz: ${#targets[@]} targets for ${secs}s each, $parallel at a time"
for name in "${targets[@]}"; do
  rm -f "$build/logs/$name.log.result"
  while (( $(jobs -rp | wc -l) >= parallel )); do wait -n || true; done
  run_one "$name" &
done
wait
# A target passed when its report says so; a missing report (the runner itself died) fails.
failed=()
for name in "${targets[@]}"; do
  result=$build/logs/$name.log.result
  if [[ -f $result ]] && head -n 1 "$result" | grep -q ', nothing found$'; then
    cat "$result"
  else
    if [[ -f $result ]]; then cat "$result" >&2; else echo "run-fuzz: $name left no report" >&2; fi
    failed+=("$name")
  fi
done
if (( ${#failed[@]} )); then
  echo "run-fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
