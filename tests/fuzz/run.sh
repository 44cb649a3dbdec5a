#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz and runs each for a short fixed time.
#
# The targets are a CMake project of their own, built with clang-16 and libc++ (packages in
# scripts/packages/fuzz.txt) with AddressSanitizer and UndefinedBehaviorSanitizer, in their own
# build directory (default: build-fuzz). Each target starts from a copy of its seeds in
# tests/fuzz/corpus/<target>/, so what the fuzzer finds on the way never changes the repository;
# every seed runs first, so committed seeds also serve as regression inputs. A target with a
# tests/fuzz/<target>.dict gets its words (protocol and markup keywords) as a dictionary.
#
# A crash, a failed property, a leak or a hang fails the run. The input that caused it is copied
# into the target's seed directory (crash-<sha1> and the like) and printed as hex, so committing
# it makes it a seed; after the fix the same run passes it.
#
#   bash tests/fuzz/run.sh [build dir]
#   FUZZ_SECONDS   time per target (default 20)
#   FUZZ_ONLY      run only the targets named (space separated, e.g. "base64 query")
#   FUZZ_JOBS      build jobs (default: all cores)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${1:-$repo/build-fuzz}
seconds=${FUZZ_SECONDS:-20}
targets=${FUZZ_ONLY:-"base64 query json_record html_sanitize message_render imap_response pop3_reply calendar"}

mkdir -p "$build"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 > "$build/cmake.log" 2>&1 ||
  { cat "$build/cmake.log"; exit 1; }
cmake --build "$build" -j "${FUZZ_JOBS:-$(nproc)}"

# Crash reports with function names and lines.
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
export UBSAN_OPTIONS=print_stacktrace=1

failed=()
for target in $targets; do
  work="$build/run/$target"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/found"
  cp "$here/corpus/$target/"* "$work/corpus/"
  options=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1 -artifact_prefix="$work/found/")
  [ -f "$here/$target.dict" ] && options+=(-dict="$here/$target.dict")
  echo "fuzzing $target for ${seconds}s"
  # -timeout: one input running this long counts as a hang.
  if "$build/fuzz_$target" "${options[@]}" "$work/corpus" > "$work/log" 2>&1; then
    grep -E '^#[0-9]+.*DONE' "$work/log" | tail -n 1 || true
    continue
  fi
  failed+=("$target")
  tail -n 60 "$work/log"
  found=0
  for input in "$work/found/"*; do
    [ -f "$input" ] || continue
    found=1
    # An input that is a seed already (a committed crash not fixed yet) is only shown.
    known=""
    for seed in "$here/corpus/$target/"*; do
      cmp -s "$seed" "$input" && known=$seed
    done
    if [ -n "$known" ]; then
      echo "failing seed: tests/fuzz/corpus/$target/$(basename "$known")"
    else
      cp "$input" "$here/corpus/$target/"
      echo "new seed: tests/fuzz/corpus/$target/$(basename "$input")"
    fi
    od -A d -t x1z -v "$input" | head -n 64
  done
  [ "$found" -eq 1 ] || echo "fuzz_$target failed without leaving an input (see $work/log)"
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]}"
  exit 1
fi
echo "fuzzing passed"
