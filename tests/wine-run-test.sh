#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the decisions of cmake/wine-run.sh without wine: fake wine, wineboot
# and wineserver commands on PATH play a GoogleTest program that passes, fails,
# or crashes before or after its result, and each case checks the script's
# status, how often and in which prefix it ran the program, and its log.
#
#   wine-run-test.sh [PATH/TO/wine-run.sh]
set -euo pipefail

script=${1:-$(dirname "${BASH_SOURCE[0]}")/../cmake/wine-run.sh}
work=$(mktemp -d "${TMPDIR:-/tmp}/wine-run-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

bin=$work/bin
mkdir "$bin"

# wineboot: a prefix is a folder with a registry file; every boot is recorded.
cat >"$bin/wineboot" <<'EOF'
#!/usr/bin/env bash
mkdir -p "$WINEPREFIX" && : >"$WINEPREFIX/system.reg"
echo "$WINEPREFIX" >>"$FAKE_WINE_DIR/boots"
EOF

# wineserver: no server to wait for or to stop.
cat >"$bin/wineserver" <<'EOF'
#!/usr/bin/env bash
exit 0
EOF

# wine: the n-th run of a case plays the n-th word of $FAKE_WINE_PLAY (the
# last word once they run out), with the console's CR LF line ends.
cat >"$bin/wine" <<'EOF'
#!/usr/bin/env bash
ulimit -c 0
echo "$WINEPREFIX" >>"$FAKE_WINE_DIR/runs"
read -ra plays <<<"$FAKE_WINE_PLAY"
n=$(wc -l <"$FAKE_WINE_DIR/runs")
play=${plays[n - 1]:-${plays[-1]}}

say() { printf '%s\r\n' "$@"; }
start() { say "Running main() from gmock_main.cc" "Note: Google Test filter = Suite.Case" \
    "[==========] Running 1 test from 1 test suite." "[ RUN      ] Suite.Case"; }
passed() { say "[       OK ] Suite.Case (0 ms)" \
    "[==========] 1 test from 1 test suite ran. (0 ms total)" "[  PASSED  ] 1 test."; }
skipped() { say "[  SKIPPED ] Suite.Case (0 ms)" \
    "[==========] 1 test from 1 test suite ran. (0 ms total)" "[  PASSED  ] 0 tests." \
    "[  SKIPPED ] 1 test, listed below:" "[  SKIPPED ] Suite.Case"; }
failed() { say "case.cpp:1: Failure" "[  FAILED  ] Suite.Case (0 ms)" \
    "[==========] 1 test from 1 test suite ran. (0 ms total)" "[  PASSED  ] 0 tests." \
    "[  FAILED  ] 1 test, listed below:" "[  FAILED  ] Suite.Case" "" " 1 FAILED TEST"; }
crash() { kill -SEGV $$; }

case $play in
    pass) start; passed ;;
    fail) start; failed; exit 1 ;;
    crash-before-result) start; crash ;;
    crash-after-pass) start; passed; crash ;;
    crash-after-skip) start; skipped; crash ;;
    crash-after-fail) start; failed; crash ;;
    crash-after-pass-and-more) start; passed; say "more output"; crash ;;
    exit-3-after-pass) start; passed; exit 3 ;;
    # Streams its first lines, then waits (bounded) until the caller saw them.
    stream)
        start
        for _ in $(seq 100); do
            [[ -f $FAKE_WINE_DIR/seen ]] && { passed; exit 0; }
            sleep 0.1
        done
        echo "fake wine: the output was not streamed" >&2
        exit 1 ;;
    *) echo "fake wine: no play $play" >&2; exit 2 ;;
esac
EOF
chmod +x "$bin"/*
export PATH="$bin:$PATH"

failures=0
fail() {
    echo "FAIL $name: $*"
    failures=$((failures + 1))
}

# Runs one case: plays, expected status, expected runs, and the log's verdict
# on a retry (none, passed or failed).
check() {
    name=$1
    local plays=$2 want_status=$3 want_runs=$4 want_retry=$5
    local dir=$work/$name before=$failures
    mkdir -p "$dir/tmp"
    local status=0
    TMPDIR=$dir/tmp FAKE_WINE_DIR=$dir FAKE_WINE_PLAY=$plays \
        bash "$script" --prefix "$dir/wine" --dll-dir /opt/dlls -- test.exe \
        --gtest_filter=Suite.Case >"$dir/out" 2>"$dir/err" || status=$?

    ((status == want_status)) || fail "status $status, expected $want_status"
    local runs
    runs=$(wc -l <"$dir/runs")
    ((runs == want_runs)) || fail "wine ran $runs times, expected $want_runs"
    [[ $(sed -n 1p "$dir/runs") == "$dir/wine" ]] || fail "the first run was not in the prefix given"
    if ((runs > 1)); then
        local retry
        retry=$(sed -n 2p "$dir/runs")
        [[ $retry != "$dir/wine" ]] || fail "the retry ran in the same prefix"
        grep -qxF "$retry" "$dir/boots" || fail "the retry's prefix was not created fresh"
        [[ ! -e $retry ]] || fail "the retry's prefix $retry was left behind"
    fi
    [[ -z $(ls -A "$dir/tmp") ]] || fail "temporary files left behind: $(ls -A "$dir/tmp")"
    ! grep -q $'\r' "$dir/out" || fail "CR left in the output"
    grep -qF "[ RUN      ] Suite.Case" "$dir/out" || fail "the program's output is missing"

    case $want_retry in
        none) ! grep -qE 'wine-run\.sh: (wine exited|the retry)' "$dir/err" ||
            fail "unexpected retry: $(cat "$dir/err")" ;;
        passed | failed)
            grep -q 'wine-run.sh: wine exited with status [0-9]* after the program reported that its tests passed; retrying once in a fresh wine prefix' \
                "$dir/err" || fail "no retry announced: $(cat "$dir/err")"
            if [[ $want_retry == passed ]]; then
                grep -q 'wine-run.sh: the retry passed' "$dir/err" || fail "no passed retry logged"
            else
                grep -q 'wine-run.sh: the retry failed too' "$dir/err" || fail "no failed retry logged"
            fi ;;
    esac
    ((failures > before)) || echo "ok   $name"
}

#     name                        plays                                 status runs retry
check pass                        "pass"                                0      1    none
check fail                        "fail"                                1      1    none
check crash-before-result         "crash-before-result"                 139    1    none
check crash-after-failure         "crash-after-fail"                    139    1    none
check crash-after-more-output     "crash-after-pass-and-more"           139    1    none
check crash-after-pass-once       "crash-after-pass pass"               0      2    passed
check crash-after-skip-once       "crash-after-skip pass"               0      2    passed
check exit-status-after-pass-once "exit-3-after-pass pass"              0      2    passed
check crash-after-pass-twice      "crash-after-pass crash-after-pass"   139    2    failed
check crash-then-real-failure     "crash-after-pass fail"               1      2    failed

# The output reaches the caller while the program still runs.
name=streams-output
before=$failures
dir=$work/$name
mkdir "$dir"
FAKE_WINE_DIR=$dir FAKE_WINE_PLAY=stream \
    bash "$script" --prefix "$dir/wine" -- test.exe >"$dir/out" 2>"$dir/err" &
runner=$!
for _ in $(seq 100); do
    grep -qF "[ RUN      ] Suite.Case" "$dir/out" && break
    sleep 0.1
done
: >"$dir/seen"
status=0
wait "$runner" || status=$?
((status == 0)) || fail "status $status: $(cat "$dir/err")"
grep -qF "[  PASSED  ] 1 test." "$dir/out" || fail "the summary is missing"
((failures > before)) || echo "ok   $name"

if ((failures)); then
    echo "wine-run-test.sh: $failures checks failed"
    exit 1
fi
echo "wine-run-test.sh: every case passed"
