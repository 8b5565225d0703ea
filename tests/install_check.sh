#!/usr/bin/env bash
# Installs the finished build into a temporary prefix and builds an example program against the
# installed files twice: with pkg-config, and as a small CMake project using find_package. Works
# offline and rebuilds nothing of the library.
# usage: install_check.sh BUILD_DIR SOURCE_DIR LIBDIR C_COMPILER SANITIZE
set -euo pipefail
build=$1 source=$2 libdir=$3 cc=$4 sanitize=${5:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
flags=()
[ -n "$sanitize" ] && flags=(-fsanitize="$sanitize")

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
for f in "$libdir/libtessera.so" "$libdir/libtessera.so.2" include/tessera.h \
         "$libdir/pkgconfig/tessera.pc" "$libdir/cmake/tessera/tesseraConfig.cmake" \
         "$libdir/cmake/tessera/tesseraConfigVersion.cmake" bin/tessera share/man/man1/tessera.1 \
         share/bash-completion/completions/tessera; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
[ "$(readlink "$prefix/$libdir/libtessera.so")" = libtessera.so.2 ] ||
  { echo "libtessera.so does not point at the SONAME"; exit 1; }
"$prefix/bin/tessera" --version >/dev/null

input=$source/examples/data/abc.txt
expected="a9993e364706816aba3e25717850c26c9cd0d89d  $input"

# pkg-config, with nothing of the source or build tree on the search paths.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig PKG_CONFIG_LIBDIR=$prefix/$libdir/pkgconfig
pc_flags=$(pkg-config --cflags --libs tessera)
case "$pc_flags" in *"$prefix"*) ;; *) echo "tessera.pc does not point into the prefix: $pc_flags"; exit 1 ;; esac
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Werror "${flags[@]}" -o "$work/hash_pc" "$source/examples/hash_file.c" \
  $pc_flags -Wl,-rpath,"$prefix/$libdir"
[ "$("$work/hash_pc" "$input")" = "$expected" ] || { echo "pkg-config build gave a wrong digest"; exit 1; }

# find_package(tessera) and the imported target.
mkdir "$work/project"
cp "$source/examples/hash_file.c" "$work/project/"
cat >"$work/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(uses_tessera C)
find_package(tessera 2 REQUIRED)
add_executable(hash_file hash_file.c)
target_link_libraries(hash_file PRIVATE tessera::tessera)
CMAKE
cmake -S "$work/project" -B "$work/project/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="${flags[*]}" >"$work/configure.log" ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$work/project/build" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
[ "$("$work/project/build/hash_file" "$input")" = "$expected" ] ||
  { echo "find_package build gave a wrong digest"; exit 1; }
echo "install: pkg-config and find_package builds ran"
