#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a given time.
# Usage: scripts/fuzz.sh [seconds per target, default 600]
# A crash leaves its input in fuzz/artifacts/ and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-600}

bash scripts/deps.sh clang libclang-rt-dev

cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DKESTROVA_FUZZ=ON -DKESTROVA_TESTS=OFF >/dev/null
cmake --build "$root/build-fuzz" -j "$(nproc)" --target fuzz_packet fuzz_framing fuzz_configuration

mkdir -p "$root/fuzz/artifacts"
status=0
for target in packet framing configuration; do
  work="$root/fuzz/corpus-work/$target"
  mkdir -p "$work"
  echo "== fuzz_$target for ${seconds}s"
  if ! UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      "$root/build-fuzz/bin/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$root/fuzz/artifacts/$target-" \
      "$work" "$root/fuzz/corpus/$target" 2>"$root/fuzz/corpus-work/$target.log"; then
    echo "fuzz_$target FAILED; see fuzz/corpus-work/$target.log"
    tail -n 40 "$root/fuzz/corpus-work/$target.log"
    status=1
  else
    grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' "$root/fuzz/corpus-work/$target.log" | tr '\n' ' '
    echo
  fi
done
exit $status
