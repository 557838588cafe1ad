#!/bin/sh
# Builds the libFuzzer targets (tests/fuzz) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, checks that the corpus inputs named in
# tests/fuzz/expected_messages.txt end with their specified refusal, then
# runs every target on its seed corpus for FUZZ_SECONDS (25 by default), in
# batches of FUZZ_PARALLEL targets at the same time (one process each; the
# number of processors by default), so the whole stage takes about
# ceil(targets / FUZZ_PARALLEL) * FUZZ_SECONDS plus the build. Exits non-zero
# on any crash, leak, time-out, out-of-memory or sanitizer report; the
# offending input is kept under build/fuzz/artifacts/<target>/ and the
# command to replay it is printed. tests/fuzz/README.md lists the targets
# and the decoder each one reads with.
#
# Settings (environment):
#   FUZZ_SECONDS   seconds per target (default 25)
#   FUZZ_TARGETS   targets to run, blank-separated (default: all of them):
#                  token_stream login_reply prelogin rpc_params sql_lexer
#                  connection_string text_decoding tls_client tls_server
#                  x509_certificate crl key_file pkcs12 cms der_roundtrip
#                  ssh_client json_text bson websocket_frames signalr_hub
#                  http_reply proxy_reply smp_packets sql_browser
#   FUZZ_PARALLEL  targets fuzzed at the same time (default: processors)
#   FUZZ_NICE      nice level of the fuzzing processes (default 0)
#   FUZZ_KEEP      a directory that keeps the grown corpus of each target
#                  (default: a temporary one, removed at the end)
#   JOBS           build jobs (default: the number of processors)
#
# Longer run (one target, one process, an hour, at low priority):
#   FUZZ_SECONDS=3600 FUZZ_TARGETS=token_stream FUZZ_NICE=10 tools/fuzz.sh
# Replaying one input: build/fuzz/tests/fuzz/fuzz_<target> <file>
# (TAVRIN_FUZZ_VERBOSE=1 prints the refusal it ends with).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD="$ROOT/build/fuzz"
SECONDS_PER_TARGET=${FUZZ_SECONDS:-25}
TARGETS=${FUZZ_TARGETS:-"token_stream login_reply prelogin rpc_params sql_lexer connection_string text_decoding
tls_client tls_server x509_certificate crl key_file pkcs12 cms der_roundtrip ssh_client json_text bson
websocket_frames signalr_hub http_reply proxy_reply smp_packets sql_browser"}
NICE=${FUZZ_NICE:-0}
JOBS=${JOBS:-$(nproc)}
PARALLEL=${FUZZ_PARALLEL:-$(nproc)}
# One blank between names (the list above spans lines).
TARGETS=$(echo $TARGETS)

command -v clang++ >/dev/null || { echo "fuzz.sh: clang++ is missing (apt-get install clang)" >&2; exit 2; }

echo "== build ($BUILD)"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DTAVRIN_FUZZ=ON -DTAVRIN_TESTS=OFF -DTAVRIN_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
bins=""
for t in $TARGETS; do bins="$bins fuzz_$t"; done
# shellcheck disable=SC2086
ninja -C "$BUILD" -j "$JOBS" $bins

WORK=$(mktemp -d)
chmod 700 "$WORK"
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# libFuzzer reports its own findings; these make every sanitizer finding
# fatal and keep the output small.
export ASAN_OPTIONS="abort_on_error=0:detect_leaks=1:allocator_may_return_null=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

status=0

echo "== specified refusals"
while IFS="	" read -r input message; do
  case "$input" in ''|'#'*) continue ;; esac
  t=${input%%/*}
  case " $TARGETS " in *" $t "*) ;; *) continue ;; esac
  got=$(TAVRIN_FUZZ_VERBOSE=1 "$BUILD/tests/fuzz/fuzz_$t" "$ROOT/tests/fuzz/corpus/$input" 2>&1 |
        sed -n "s/^$t: //p" | head -n 1)
  if [ "$got" = "$message" ]; then
    echo "ok   $input: $message"
  else
    echo "FAIL $input: expected \"$message\", got \"$got\""
    status=1
  fi
done < "$ROOT/tests/fuzz/expected_messages.txt"

run_target() {
  t=$1
  corpus="$WORK/$t/corpus"
  if [ -n "${FUZZ_KEEP:-}" ]; then corpus="$FUZZ_KEEP/$t"; fi
  mkdir -p "$corpus" "$WORK/$t/artifacts"
  nice -n "$NICE" "$BUILD/tests/fuzz/fuzz_$t" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 \
    -rss_limit_mb=2048 -max_len=32768 -print_final_stats=1 -artifact_prefix="$WORK/$t/artifacts/" \
    "$corpus" "$ROOT/tests/fuzz/corpus/$t" >"$WORK/$t/log" 2>&1
}

report_target() {
  t=$1 rc=$2
  log="$WORK/$t/log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  found=$(ls "$WORK/$t/artifacts" 2>/dev/null | head -n 1)
  if [ "$rc" -ne 0 ] || [ -n "$found" ] ||
     grep -qE "ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:" "$log"; then
    status=1
    mkdir -p "$BUILD/artifacts/$t"
    cp "$WORK/$t/artifacts/"* "$BUILD/artifacts/$t/" 2>/dev/null || true
    cp "$log" "$BUILD/artifacts/$t/log.txt"
    echo "FAIL $t (exit $rc): see $BUILD/artifacts/$t/"
    grep -E "ERROR:|runtime error:|SUMMARY:|finding:" "$log" | head -n 5 || true
    for a in "$BUILD/artifacts/$t/"crash-* "$BUILD/artifacts/$t/"leak-* "$BUILD/artifacts/$t/"timeout-* \
             "$BUILD/artifacts/$t/"oom-*; do
      if [ -e "$a" ]; then echo "     replay: $BUILD/tests/fuzz/fuzz_$t $a"; fi
    done
  else
    echo "ok   $t: ${runs:-?} runs, ${speed:-?}/s"
  fi
}

count=$(echo $TARGETS | wc -w)
echo "== fuzzing ${SECONDS_PER_TARGET}s per target, $count targets, $PARALLEL at a time"
batch=""
run_batch() {
  pids=""
  for t in $batch; do
    run_target "$t" &
    pids="$pids $!"
    eval "pid_$t=$!"
  done
  for t in $batch; do
    eval "p=\$pid_$t"
    rc=0
    wait "$p" || rc=$?
    report_target "$t" "$rc"
  done
  pids=""
  batch=""
}
n=0
for t in $TARGETS; do
  batch="$batch $t"
  n=$((n + 1))
  if [ "$n" -ge "$PARALLEL" ]; then
    run_batch
    n=0
  fi
done
[ -n "$batch" ] && run_batch
exit $status
