#!/bin/sh
# usage: ./scripts/test.sh
# Builds Tovra and runs every test of the three layers: host unit tests,
# then the in-kernel suites under QEMU together with the user-space
# programs and boots of the normal image. Each failure shows once, with its
# output: nothing is retried. Exits non-zero on any failure, and ends with
# the time of each step and the count of tests passed and failed.
#
# The build uses every processor this process may run on (TOVRA_JOBS
# overrides), and so do the tests (TOVRA_TEST_JOBS overrides): CTest gets
# four places per processor, which a busy entry fills and a guest that waits
# much of its run fills in part, by its measured share (cmake/tests.cmake).
set -e
# It takes no arguments: a mistyped switch must not start a half-hour run.
case "$#:${1:-}" in
0:) ;;
*:-h|*:--help) sed -n '2,/^set -e/{/^set -e/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
*)  echo "test: takes no arguments (got $1)" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."
jobs="${TOVRA_JOBS:-$(nproc)}"
test_jobs="${TOVRA_TEST_JOBS:-$jobs}"
begin=$(date +%s)
./scripts/build.sh
built=$(date +%s)
cd build
log=$(mktemp)
trap 'rm -f "$log" "$log.rc"' EXIT
status=0
passed=0
failed=0
times="build $((built - begin)) s"
# The in-kernel suites and the user-space layer share one CTest run: its
# longest entries start first and no layer ends on a few stragglers while
# processors wait.
for layer in "host:host unit tests" "kernel|user:in-kernel suites, user space and boots"; do
    label=${layer%%:*}
    name=${layer#*:}
    echo "test.sh: $name (label $label)"
    start=$(date +%s)
    # The status goes through a file (the pipe gives tee's); the pipeline's
    # shell must not stop at a failure before writing it.
    rm -f "$log.rc"
    { rc=0; ctest --output-on-failure -L "^($label)\$" -j "$((4 * test_jobs))" || rc=$?; echo $rc > "$log.rc"; } | tee "$log"
    [ "$(cat "$log.rc" 2>/dev/null)" = 0 ] || status=1
    # "100% tests passed, 0 tests failed out of 130"
    summary=$(grep -E "tests passed, [0-9]+ tests? failed out of [0-9]+" "$log" | tail -n 1)
    total=$(echo "$summary" | sed -E 's/.* out of ([0-9]+).*/\1/')
    bad=$(echo "$summary" | sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/')
    if [ -z "$summary" ]; then
        # No summary: CTest itself failed (no tests of the label, say).
        status=1
        total=0
        bad=0
    fi
    # The end of each failed entry's output again, where a shortened
    # record of the run still shows it: the verdict is a run's last line.
    if [ "$bad" != 0 ]; then
        awk '/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: /{ if (name != "") show(); name = ""; n = 0 }
             /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: .*\*\*\*/{ name = $4; next }
             name != "" && !/^ +Start +[0-9]+: /{ tail[n++ % 12] = $0 }
             END { if (name != "") show() }
             function show(  i) {
                 print "test.sh: the last lines of " name ":"
                 for (i = (n > 12 ? n - 12 : 0); i < n; i++) print "  " tail[i % 12]
             }' "$log"
    fi
    passed=$((passed + total - bad))
    failed=$((failed + bad))
    times="$times, $name $(($(date +%s) - start)) s ($total)"
done
echo "test.sh: times: $times; total $(($(date +%s) - begin)) s"
echo "tests: $passed passed, $failed failed"
exit $status
