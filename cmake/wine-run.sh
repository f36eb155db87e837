#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs a Windows program under wine for the tests of a cross build.
#
#   wine-run.sh [--prefix DIR] [--dll-dir DIR]... [--] PROGRAM [ARGS...]
#
# --prefix    the wine prefix to use (created on first use); default $WINEPREFIX
#             or ./wine
# --dll-dir   a folder searched for DLLs (e.g. the mingw runtime); repeatable
#
# Wine stays quiet (WINEDEBUG=-all unless set) and its console's CR LF line
# ends become LF, so output parses as on the host (test discovery reads it).
#
# Wine itself sometimes crashes while a program exits. When wine ends with a
# non-zero status after a GoogleTest program reported that its tests passed
# (its output ends with the "[  PASSED  ]" summary and has no "[  FAILED  ]"
# line), the program runs once more in a fresh prefix, and the status of that
# second run is the result. Any other non-zero status is returned as it is.
set -euo pipefail

prefix="${WINEPREFIX:-$PWD/wine}"
dll_dirs=()
while (($#)); do
    case "$1" in
        --prefix) prefix="$2"; shift 2 ;;
        --dll-dir) dll_dirs+=("$2"); shift 2 ;;
        --) shift; break ;;
        *) break ;;
    esac
done
if (($# == 0)); then
    echo "usage: wine-run.sh [--prefix DIR] [--dll-dir DIR]... [--] PROGRAM [ARGS...]" >&2
    exit 2
fi

export WINEARCH=win32
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko installer when the prefix is created.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"

# Wine takes DOS paths; the host's root is drive Z: in every prefix.
winepath=""
for dir in "${dll_dirs[@]}"; do
    winepath+="${winepath:+;}Z:${dir//\//\\}"
done
if [[ -n "${WINEPATH:-}" ]]; then
    winepath+="${winepath:+;}$WINEPATH"
fi
export WINEPATH="$winepath"

# The program's output, kept to decide whether a crash came after its result.
output=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
retry_prefix=""
cleanup() {
    rm -f "$output"
    if [[ -n $retry_prefix ]]; then
        WINEPREFIX="$retry_prefix" wineserver -k >/dev/null 2>&1 || true
        rm -rf "$retry_prefix"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Creates the prefix $1 with wineboot; fails when wine left no registry in it.
init_prefix() {
    WINEPREFIX="$1" wineboot --init >/dev/null 2>&1 || true
    WINEPREFIX="$1" wineserver --wait || true
    if [[ ! -f "$1/system.reg" ]]; then
        echo "wine-run.sh: could not create the wine prefix $1" >&2
        return 1
    fi
}

# Runs the program in the prefix $1, its output both streamed and kept in
# $output; returns wine's status, or the filters' when wine's is zero.
run_in() {
    local statuses status
    set +e
    WINEPREFIX="$1" wine "${@:2}" | sed -u 's/\r$//' | tee "$output"
    statuses=("${PIPESTATUS[@]}")
    set -e
    for status in "${statuses[@]}"; do
        ((status == 0)) || return "$status"
    done
}

# Whether the kept output ends with a passing GoogleTest summary: the last
# "[  PASSED  ]" line is followed only by the summary's list of skipped tests,
# its note on disabled tests or blank lines, and no test is reported failed.
reported_passed() {
    awk '
        /^\[  FAILED  \]/ { failed = 1 }
        /^\[  PASSED  \] [0-9]+ tests?\.$/ { passed = 1; next }
        /^\[  SKIPPED \]/ || /^ *YOU HAVE [0-9]+ DISABLED TESTS?$/ || /^[[:space:]]*$/ { next }
        { passed = 0 }
        END { exit !(passed && !failed) }
    ' "$output"
}

# Create the shared prefix once; parallel tests wait for the first to finish it.
if [[ ! -f "$prefix/system.reg" ]]; then
    mkdir -p "$(dirname "$prefix")"
    exec 9>"$prefix.lock"
    flock 9
    if [[ ! -f "$prefix/system.reg" ]]; then
        init_prefix "$prefix" || exit 1
    fi
    flock -u 9
    exec 9>&-
fi

status=0
run_in "$prefix" "$@" || status=$?
if ((status == 0)) || ! reported_passed; then
    exit "$status"
fi

first_status=$status
echo "wine-run.sh: wine exited with status $first_status after the program reported" \
    "that its tests passed; retrying once in a fresh wine prefix" >&2
retry_prefix=$(mktemp -d "$prefix.retry.XXXXXX")
init_prefix "$retry_prefix" || exit "$first_status"
status=0
run_in "$retry_prefix" "$@" || status=$?
if ((status == 0)); then
    echo "wine-run.sh: the retry passed; status $first_status of the first run was" \
        "a crash of wine after the result" >&2
else
    echo "wine-run.sh: the retry failed too, with status $status" >&2
fi
exit "$status"
