#!/usr/bin/env bash
# The 32-bit Windows target: cross-builds the DLLs and the tests with
# mingw-w64 (preset mingw32), runs every test under wine through ctest and
# checks the exports and the runtime of ZOLObjectModel.dll.
# Installs the cross compiler and wine first when they are missing.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

preset=mingw32
build_dir=build/mingw32
objdump=i686-w64-mingw32-objdump

as_root() {
    if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

install_packages() {
    local packages=(cmake make googletest g++-mingw-w64-i686-posix wine wine32:i386)
    local missing=()
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        as_root dpkg --add-architecture i386
    fi
    for package in "${packages[@]}"; do
        installed "$package" || missing+=("$package")
    done
    ((${#missing[@]})) || return 0
    echo "windows.sh: installing ${missing[*]}"
    as_root apt-get update
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
}

check_exports() {
    local dll="$build_dir/bin/ZOLObjectModel.dll"
    if [[ ! -f $dll ]]; then
        echo "windows.sh: $dll was not built" >&2
        return 1
    fi
    local dump
    dump=$("$objdump" -p "$dll")
    # The export name table lists "[ordinal] name"; the marker must carry no
    # decoration (no leading underscore, no @n suffix).
    if ! grep -Eq '^[[:space:]]*\[[[:space:]]*[0-9]+\][[:space:]]+MORAVEK_KESTA_INTERNAL_ZOLObjectModel$' \
        <<<"$dump"; then
        echo "windows.sh: $dll does not export MORAVEK_KESTA_INTERNAL_ZOLObjectModel undecorated" >&2
        grep -E 'MORAVEK|Export' <<<"$dump" >&2 || true
        return 1
    fi
    # Exceptions cross the DLL boundaries: the C++ runtime must be the shared one.
    for runtime in libstdc++-6.dll libgcc_s_dw2-1.dll; do
        if ! grep -q "DLL Name: $runtime" <<<"$dump"; then
            echo "windows.sh: $dll does not import $runtime (runtime linked statically?)" >&2
            return 1
        fi
    done
    echo "windows.sh: $dll exports MORAVEK_KESTA_INTERNAL_ZOLObjectModel and uses the shared runtime"
}

# Names the tests whose run wine-run.sh retried after wine crashed following a
# passing result, with its log lines, so that the step's log shows them.
report_retries() {
    local log=$build_dir/Testing/Temporary/LastTest.log
    [[ -f $log ]] || return 0
    awk '/^[0-9]+\/[0-9]+ Test: / { test = $3 }
         /wine-run\.sh: (wine exited|the retry)/ { print "windows.sh: " test ": " $0 }' "$log"
}

stop_wine() {
    if [[ -d $build_dir/wine ]]; then
        WINEPREFIX="$PWD/$build_dir/wine" wineserver -k >/dev/null 2>&1 || true
    fi
}

install_packages
trap stop_wine EXIT

cmake --preset "$preset" --fresh
cmake --build --preset "$preset"
status=0
ctest --preset "$preset" --no-tests=error || status=$?
report_retries
((status == 0)) || exit "$status"
check_exports
