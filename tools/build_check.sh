#!/bin/bash
# Every plain build compiles: configures the tree as a user would, with no
# option but the build type (so warnings are not errors), in a fresh folder
# build/check-<compiler>-<type> and builds every target, test suites
# included. Without options: each of Release, RelWithDebInfo and Debug with
# GCC and with clang.
#
#   tools/build_check.sh [--compiler gcc|clang]... [--type TYPE]... [--jobs N]
#
# CI (tools/test.sh) runs one of them (clang, Release). The compiler cache
# serves the builds when installed. Prints one line per build (time and
# number of warnings); a failed build's log is kept in its folder and its
# end is shown. Exits non-zero when any build fails.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

compilers=() types=()
JOBS=${TAVRIN_JOBS:-$(nproc)}
while [ $# -gt 0 ]; do
  case $1 in
    --compiler) compilers+=("${2:?}"); shift 2 ;;
    --type) types+=("${2:?}"); shift 2 ;;
    --jobs) JOBS=${2:?}; shift 2 ;;
    *) echo "build_check: unknown option $1 (--compiler gcc|clang, --type TYPE, --jobs N)" >&2; exit 2 ;;
  esac
done
((${#compilers[@]})) || compilers=(gcc clang)
((${#types[@]})) || types=(Release RelWithDebInfo Debug)

if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
fi

status=0
for compiler in "${compilers[@]}"; do
  case $compiler in
    gcc) cc=gcc cxx=g++ ;;
    clang) cc=clang cxx=clang++ ;;
    *) echo "build_check: unknown compiler $compiler (gcc or clang)" >&2; exit 2 ;;
  esac
  for type in "${types[@]}"; do
    dir=build/check-$compiler-$type
    log=$dir.log
    start=$SECONDS
    rm -rf "$dir"
    mkdir -p build  # the log sits beside the build folder
    echo "build_check: $compiler $type in $dir ..."
    if cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" \
         -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >"$log" 2>&1 &&
       ninja -C "$dir" -j "$JOBS" >>"$log" 2>&1; then
      result=ok
    else
      result=FAILED
      status=1
      tail -n 60 "$log" >&2
    fi
    warnings=$(grep -c 'warning:' "$log")
    echo "build_check: $compiler $type: $result in $((SECONDS - start)) s, $warnings warnings (log: $log)"
  done
done
exit $status
