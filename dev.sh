#!/usr/bin/env bash
# ./dev.sh run    install what is missing, build, start the client
# ./dev.sh test   install what is missing, build, run the whole test suite
# ./dev.sh asan   the library's tests under AddressSanitizer and UndefinedBehaviorSanitizer
# ./dev.sh bench  build and run the benchmarks (ratios against their references)
# ./dev.sh fuzz [seconds]  build the fuzz targets with clang and run each for a bounded time
# ./dev.sh format-check   every C++ file follows .clang-format
set -euo pipefail
cd "$(dirname "$0")"
jobs=${JOBS:-$(nproc)}
werror=${TAVREL_WERROR:-OFF}
[ "${CI:-}" = "true" ] && werror=ON

configure() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVREL_WERROR="$werror" "$@" >/dev/null
}

case "${1:-}" in
  run)
    scripts/install-deps.sh build client
    configure build
    cmake --build build -j "$jobs" --target tavrel-demo
    exec ./build/client/tavrel-demo
    ;;
  test)
    scripts/install-deps.sh build client peers
    configure build
    cmake --build build -j "$jobs"
    ctest --test-dir build -j "$jobs" --output-on-failure
    ;;
  asan)
    scripts/install-deps.sh build peers
    configure build-asan -DTAVREL_SANITIZE=ON -DTAVREL_BUILD_CLIENT=OFF -DTAVREL_BUILD_BENCH=OFF
    cmake --build build-asan -j "$jobs"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --test-dir build-asan -j "$jobs" --output-on-failure
    ;;
  bench)
    scripts/install-deps.sh build
    configure build -DCMAKE_BUILD_TYPE=Release
    cmake --build build -j "$jobs"
    for b in build/bench/*; do [ -x "$b" ] && [ -f "$b" ] && "$b"; done
    ;;
  fuzz)
    scripts/install-deps.sh build fuzz
    secs=${2:-30}
    CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DTAVREL_FUZZ=ON -DTAVREL_BUILD_CLIENT=OFF -DTAVREL_BUILD_TESTS=OFF -DTAVREL_BUILD_BENCH=OFF >/dev/null
    cmake --build build-fuzz -j "$jobs"
    for f in build-fuzz/fuzz/fuzz_*; do
      [ -x "$f" ] && [ -f "$f" ] || continue
      mkdir -p "build-fuzz/corpus/$(basename "$f")"
      "$f" -max_total_time="$secs" -print_final_stats=1 "build-fuzz/corpus/$(basename "$f")"
    done
    ;;
  format-check)
    scripts/install-deps.sh build
    git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
    ;;
  *)
    sed -n '2,7p' "$0"; exit 2 ;;
esac
