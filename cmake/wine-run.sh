#!/usr/bin/env bash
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

export WINEPREFIX="$prefix"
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

# Create the prefix once; parallel tests wait for the first to finish it.
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
    mkdir -p "$(dirname "$WINEPREFIX")"
    exec 9>"$WINEPREFIX.lock"
    flock 9
    if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
        wineboot --init >/dev/null 2>&1 || true
        wineserver --wait || true
    fi
    flock -u 9
    exec 9>&-
    if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
        echo "wine-run.sh: could not create the wine prefix $WINEPREFIX" >&2
        exit 1
    fi
fi

wine "$@" | sed -u 's/\r$//'
