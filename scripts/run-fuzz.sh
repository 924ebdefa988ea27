#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in their own build directory and runs each for a
# bounded time. A target that finds a crash, a leak or undefined behaviour fails the run; the
# input that did it is kept under <build>/artifacts/.
#
# Usage: scripts/run-fuzz.sh [seconds per target (default 30)] [target ...]
#   ZQ_FUZZ_BUILD  build directory (default build-fuzz in the work tree)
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
failed=()
for name in "${targets[@]}"; do
  area=${name%_fuzz}
  bin=$build/fuzz/$name
  src=$root/fuzz/$area
  corpus=$build/corpus/$area
  log=$build/logs/$name.log
  [[ -x $bin ]] || { echo "run-fuzz: no target $name" >&2; failed+=("$name"); continue; }
  mkdir -p "$corpus"
  args=(-max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$build/artifacts/$name-")
  [[ -f $src/$area.dict ]] && args+=(-dict="$src/$area.dict")
  dirs=("$corpus")
  [[ -d $src/seeds ]] && dirs+=("$src/seeds")
  echo "run-fuzz: $name for ${secs}s"
  if "$bin" "${args[@]}" "${dirs[@]}" >"$log" 2>&1; then
    echo "run-fuzz: $name: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs, nothing found"
  else
    echo "run-fuzz: $name FAILED; the end of $log:" >&2
    tail -n 40 "$log" >&2
    failed+=("$name")
  fi
done
if (( ${#failed[@]} )); then
  echo "run-fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
