#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The 32-bit Windows target: cross-builds the DLLs and the tests with
# mingw-w64 (preset mingw32), runs every test under wine through ctest,
# checks the exports and the runtime of ZOLObjectModel.dll, then packs the
# .zip and builds a program against the .zip's contents alone, which runs
# under wine with no other folder of DLLs.
# Installs the cross compiler and wine first when they are missing. First of
# all, .ci/check-windows-waits.py fails on waits that mingw-w64 can lose.
#
#   windows.sh                      the whole step
#   windows.sh --tests-only [ARGS]  reruns the tests of the last build only,
#                                   ARGS going to ctest (e.g. -j4 -R Queued)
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
    local packages=(cmake make googletest g++-mingw-w64-i686-posix python3 wine wine32:i386)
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

# DLLs every Windows system has; any other import must come with the .zip.
system_dll='^(kernel32|msvcrt|user32|advapi32|ws2_32|ole32|oleaut32|shell32|rpcrt4|bcrypt|ntdll|api-ms-win-.*)\.dll$'

check_zip() {
    local zip
    zip=$(find "$PWD/$build_dir" -maxdepth 1 -name 'ZOLObjectModel-*-win32.zip' | head -1)
    if [[ -z $zip ]]; then
        echo "windows.sh: cpack made no .zip in $build_dir" >&2
        return 1
    fi
    unpacked="$work/zip"
    mkdir -p "$unpacked"
    (cd "$unpacked" && cmake -E tar xf "$zip")
    unpacked=$(find "$unpacked" -mindepth 1 -maxdepth 1 -type d | head -1)
    local file
    for file in bin/ZOLSystem.dll bin/ZOLObjectModel.dll lib/libZOLSystem.dll.a \
        lib/libZOLObjectModel.dll.a include/ZOLObjectModel/ZOLVersion.h \
        lib/cmake/ZOLObjectModel/ZOLObjectModelConfig.cmake \
        lib/cmake/ZOLObjectModel/ZOLObjectModelConfigVersion.cmake; do
        if [[ ! -f $unpacked/$file ]]; then
            echo "windows.sh: $(basename "$zip") lacks $file" >&2
            return 1
        fi
    done
    [[ -f $unpacked/LICENSE ]] || { echo "windows.sh: $(basename "$zip") lacks LICENSE" >&2; return 1; }
    # Every DLL the .zip's DLLs import is a system DLL or lies in the .zip.
    local dll import
    for dll in "$unpacked"/bin/*.dll; do
        while read -r import; do
            if ! grep -Eiq "$system_dll" <<<"$import" && [[ ! -f $unpacked/bin/$import ]]; then
                echo "windows.sh: $(basename "$dll") imports $import, which the .zip lacks" >&2
                return 1
            fi
        done < <("$objdump" -p "$dll" | sed -n 's/^[[:space:]]*DLL Name: //p')
    done
    echo "windows.sh: $(basename "$zip") holds $(cd "$unpacked/bin" && echo *.dll)"
}

# A program cross-built against the unzipped package only, run under wine
# with the .zip's bin folder as its one folder of DLLs.
consume_zip() {
    local dir="$work/consumer"
    cmake -S tests/consumer -B "$dir" --toolchain "$PWD/cmake/toolchains/i686-w64-mingw32.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DZOL_ROUTE=package -DZOL_WINEPREFIX="$PWD/$build_dir/wine" \
        -DZOLObjectModel_DIR="$unpacked/lib/cmake/ZOLObjectModel" >/dev/null
    cmake --build "$dir" >/dev/null
    cmake/wine-run.sh --prefix "$PWD/$build_dir/wine" --dll-dir "$unpacked/bin" -- "$dir/zol_consumer.exe"
}

stop_wine() {
    if [[ -d $build_dir/wine ]]; then
        WINEPREFIX="$PWD/$build_dir/wine" wineserver -k >/dev/null 2>&1 || true
    fi
}

tests_only=0
if [[ ${1:-} == --tests-only ]]; then
    tests_only=1
    shift
fi

install_packages
python3 .ci/check-windows-waits.py
work=$(mktemp -d)
trap 'stop_wine; rm -rf "$work"' EXIT

if ((!tests_only)); then
    cmake --preset "$preset" --fresh
    cmake --build --preset "$preset"
fi
status=0
ctest --preset "$preset" --no-tests=error "$@" || status=$?
report_retries
((status == 0 && !tests_only)) || exit "$status"
check_exports
cpack --preset "$preset" >/dev/null
check_zip
consume_zip
