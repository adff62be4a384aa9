#!/usr/bin/env bash
# Builds the fuzz project with clang and runs one target for a bounded time; with "prebuilt" the target
# is already built in <build-dir> (a clang sanitizer build of the main project).
#   tests/fuzz/run-fuzz.sh <build-dir> <target> <committed-corpus-dir> <seconds> [prebuilt]
# New inputs go to a scratch corpus in the build folder; a crash leaves its input in
# <build-dir>/artifacts/, to be added to the committed corpus once fixed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"; target="$2"; corpus="$3"; seconds="$4"; prebuilt="${5:-}"
jobs="${FUZZ_JOBS:-2}"

if [ "$prebuilt" != "prebuilt" ]; then
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ > "$build.configure.log" 2>&1 \
        || { cat "$build.configure.log"; echo "configuring the fuzz project failed"; exit 1; }
    cmake --build "$build" --target "$target" -j "$jobs" > "$build.build.log" 2>&1 \
        || { tail -n 50 "$build.build.log"; echo "building $target failed"; exit 1; }
fi

work="$build/corpus-$target"
mkdir -p "$work" "$build/artifacts"
if ! "$build/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
        -print_final_stats=1 -artifact_prefix="$build/artifacts/" "$work" "$corpus"; then
    echo "$target found a failing input; see $build/artifacts/"
    exit 1
fi
