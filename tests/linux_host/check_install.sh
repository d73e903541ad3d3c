#!/usr/bin/env bash
# Installs the build in BUILD_DIR into a scratch prefix, then builds and runs a small C program
# against it twice: through find_package(telv) and through pkg-config.
set -euo pipefail
build_dir=$1
here="$(cd "$(dirname "$0")" && pwd)"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
test -f "$prefix/include/telv.h"

cmake -S "$here/install_consumer" -B "$prefix/consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/consumer" >/dev/null
"$prefix/consumer/consumer_cmake"

pc_dir="$(dirname "$(find "$prefix" -name telv.pc | head -n1)")"
flags="$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs telv)"
# shellcheck disable=SC2086
cc "$here/install_consumer/consumer.c" $flags -o "$prefix/consumer_pc"
LD_LIBRARY_PATH="$(PKG_CONFIG_PATH="$pc_dir" pkg-config --variable=libdir telv)" "$prefix/consumer_pc"
