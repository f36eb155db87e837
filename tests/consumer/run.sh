#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds and runs tests/consumer/main.cpp against the library brought in
# every way a project can, each from a clean build of its own in a temporary
# folder:
#   subdirectory  add_subdirectory of the sources
#   fetchcontent  FetchContent of the release's source archive (a file:// URL
#                 with its hash), and of the checkout's last commit by git
#   installed     find_package of an installed tree
#   pkg-config    pkg-config of the same tree
#   deb           find_package of the .deb packages' contents, unpacked with
#                 dpkg-deb -x into a temporary root (nothing installed system-wide)
# The .deb packages must pass lintian without an error or a warning; the
# .tar.gz must hold what the .deb packages hold, and LICENSE. Needs cmake, g++, pkg-config, dpkg-dev, file
# and lintian; no network.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
consumer="$root/tests/consumer"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
jobs="${ZOL_JOBS:-4}"

# Runs a command quietly; shows its output when it fails.
quiet() {
    local out="$work/last.log"
    if ! "$@" >"$out" 2>&1; then
        cat "$out" >&2
        echo "consumer: failed: $*" >&2
        return 1
    fi
}

# Configures, builds and runs the consumer: route name, build folder, cmake options.
consume() {
    local route="$1" dir="$2"
    shift 2
    quiet cmake -S "$consumer" -B "$dir" -DZOL_ROUTE="$route" "$@"
    quiet cmake --build "$dir" -j "$jobs"
    "$dir/zol_consumer"
}

# Fails unless the program loads libZOLObjectModel from the given folder.
loads_from() {
    local program="$1" dir="$2"
    if ! ldd "$program" | grep -q "libZOLObjectModel.so.2 => $dir/"; then
        ldd "$program" >&2
        echo "consumer: $program does not load libZOLObjectModel from $dir" >&2
        return 1
    fi
}

echo "=== add_subdirectory"
# Warnings as errors asked for, yet not applied: only the top-level build has them.
consume subdirectory "$work/subdirectory" -DZOL_SOURCE_DIR="$root" -DZOL_WERROR=ON \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
commands="$work/subdirectory/compile_commands.json"
grep -q -- '-Wall' "$commands"
if grep -q -- '-Werror' "$commands"; then
    echo "consumer: the subproject compiles with -Werror" >&2
    exit 1
fi
# ZOL_INSTALL is off in a subproject: the parent installs its program only.
quiet cmake --install "$work/subdirectory" --prefix "$work/subdirectory-prefix"
installed=$(cd "$work/subdirectory-prefix" && find . -type f -o -type l | sort)
if [[ "$installed" != "./bin/zol_consumer" ]]; then
    echo "consumer: the subproject installed files of its own:" >&2
    echo "$installed" >&2
    exit 1
fi

echo "=== the library's own build: install, packages and the source archive"
# Configured for /usr, as a distribution builds it: the libraries go to the
# multiarch folder on Debian, the place the .deb packages want.
quiet cmake -S "$root" -B "$work/lib" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DZOL_BUILD_TESTS=OFF -DZOL_BUILD_EXAMPLES=OFF -DZOL_BUILD_DOCS=OFF -DZOL_WERROR=ON -DZOL_HARDEN=ON
quiet cmake --build "$work/lib" -j "$jobs"
prefix="$work/prefix"
quiet cmake --install "$work/lib" --prefix "$prefix" --strip
libdir=$(dirname "$(find "$prefix" -name libZOLObjectModel.so.2)")
(cd "$work/lib" && quiet cpack -G "DEB;TGZ")
# The release's source archive, as `cmake --workflow --preset source` makes it.
(cd "$work/lib" && quiet cpack --config CPackSourceConfig.cmake)
source_archive="$work/lib/ZOLObjectModel-$(pkg-config --modversion "$libdir/pkgconfig/ZOLObjectModel.pc").tar.gz"
if ! tar -tzf "$source_archive" | grep -x '[^/]*/LICENSE' >/dev/null; then
    echo "consumer: the source archive lacks LICENSE" >&2
    exit 1
fi

echo "=== FetchContent (URL and URL_HASH of the source archive)"
# ZOL_INSTALL asked for: the subproject installs itself beside the parent.
consume fetchcontent "$work/fetchcontent" -DZOL_SOURCE_URL="file://$source_archive" \
    -DZOL_SOURCE_HASH="SHA256=$(cut -d' ' -f1 "$source_archive.sha256")" -DZOL_INSTALL=ON
quiet cmake --install "$work/fetchcontent" --prefix "$work/fetchcontent-prefix"
for f in include/ZOLObjectModel/ZOLVersion.h "lib*/cmake/ZOLObjectModel/ZOLObjectModelConfigVersion.cmake"; do
    # shellcheck disable=SC2086
    ls "$work/fetchcontent-prefix/"$f >/dev/null
done
# A wrong hash is refused.
if cmake -S "$consumer" -B "$work/fetchcontent-badhash" -DZOL_ROUTE=fetchcontent \
    -DZOL_SOURCE_URL="file://$source_archive" -DZOL_SOURCE_HASH="SHA256=$(printf '0%.0s' {1..64})" \
    >/dev/null 2>&1; then
    echo "consumer: FetchContent took the archive under a wrong hash" >&2
    exit 1
fi

if git -C "$root" rev-parse --verify -q HEAD >/dev/null 2>&1; then
    echo "=== FetchContent (GIT_REPOSITORY and GIT_TAG, the checkout's last commit)"
    consume fetchcontent "$work/fetchcontent-git" -DZOL_SOURCE_GIT="file://$root" \
        -DZOL_SOURCE_TAG="$(git -C "$root" rev-parse HEAD)"
fi

echo "=== installed package (find_package)"
consume package "$work/installed" -DCMAKE_PREFIX_PATH="$prefix"
loads_from "$work/installed/zol_consumer" "$libdir"

echo "=== installed package (pkg-config, C++20 and C++23)"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
version=$(pkg-config --modversion ZOLObjectModel)
# The standard is the consumer's choice: the .pc file names none.
if pkg-config --cflags ZOLObjectModel | grep -- '-std=' >/dev/null; then
    echo "consumer: ZOLObjectModel.pc chooses the language standard: $(pkg-config --cflags ZOLObjectModel)" >&2
    exit 1
fi
for standard in c++20 c++23; do
    extra=()
    [[ $standard == c++20 ]] || extra=(-DZOL_EXPECT_NEWER_STANDARD)
    # shellcheck disable=SC2046
    g++ -std="$standard" "${extra[@]}" "$consumer/main.cpp" -o "$work/zol_consumer_pc_$standard" \
        -DZOL_EXPECTED_VERSION="\"$version\"" $(pkg-config --cflags --libs ZOLObjectModel) -pthread
    LD_LIBRARY_PATH="$libdir" "$work/zol_consumer_pc_$standard"
done
unset PKG_CONFIG_PATH

echo "=== .deb packages"
debs=("$work"/lib/*.deb)
for deb in "${debs[@]}"; do
    echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
done
# Errors and warnings fail; notes (I:) are shown.
if ! lintian --fail-on error,warning "${debs[@]}" >"$work/lintian.log" 2>&1; then
    cat "$work/lintian.log" >&2
    echo "consumer: lintian reports errors or warnings" >&2
    exit 1
fi
grep -v 'running with root privileges' "$work/lintian.log" || true
# The shared objects are built hardened and stripped of .comment.
for so in "$libdir"/lib*.so.2.*; do
    if ! readelf -d "$so" | grep 'BIND_NOW' >/dev/null; then
        echo "consumer: $(basename "$so") is not linked with -z now" >&2
        exit 1
    fi
    if readelf -S "$so" | grep '\.comment' >/dev/null; then
        echo "consumer: $(basename "$so") keeps its .comment section" >&2
        exit 1
    fi
done
debroot="$work/debroot"
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$debroot"; done
consume package "$work/deb" -DCMAKE_PREFIX_PATH="$debroot/usr"
loads_from "$work/deb/zol_consumer" "$debroot/usr/${libdir#"$prefix"/}"

# The .tar.gz holds the files of both .deb packages and LICENSE, nothing
# more or less, relative to its top folder where the packages have them
# under /usr.
tarball=("$work"/lib/*-Linux.tar.gz)
tar_files=$(tar -tzf "${tarball[0]}" | grep -v '/$' | cut -d/ -f2- | sort)
deb_files=$( (for deb in "${debs[@]}"; do dpkg-deb -c "$deb"; done | grep -v '^d' |
    sed -E 's,.* \./usr/([^ ]+)( -> .*)?$,\1,'; echo share/doc/ZOLObjectModel/LICENSE) | sort)
if [[ "$tar_files" != "$deb_files" ]]; then
    diff <(echo "$tar_files") <(echo "$deb_files") >&2 || true
    echo "consumer: the .tar.gz and the .deb packages differ" >&2
    exit 1
fi

echo "consumer: add_subdirectory, FetchContent (URL, git), find_package, pkg-config (C++20, C++23) and .deb builds passed"
