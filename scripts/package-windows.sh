#!/usr/bin/env bash
# Makes telv-<version>-windows.zip from the two mingw-w64 builds (build-mingw-i686/ and
# build-mingw-x86_64/, configured and built here when needed):
#
#   include/telv.h
#   x86/  x64/        telv.dll, telv_sim.dll, telv.lib, libtelv.dll.a, telvmon.exe
#   bindings/dotnet/Telv.cs, bindings/python/telv.py
#   docs/windows.md, LICENSE
#   licenses/         the notices of the libraries linked into telvmon.exe (CLI11, toml++,
#                     nlohmann-json, Boost, zlib), from their Debian packages' copyright files
#
#   scripts/package-windows.sh [OUT_DIR]      (default: build-dist/)
#
# Prints the path of the archive on its last line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-dist}
# The archive is written from inside the staging folder: the output folder is made absolute first,
# so that a relative one (from the caller's folder) still names the same place.
mkdir -p "$out"
out=$(cd "$out" && pwd)
version=$(sed -n 's/^project(telv VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "package-windows: no project version in CMakeLists.txt" >&2; exit 1; }

# The files of each architecture folder, as the build names them.
arch_files=(telv.dll telv_sim.dll telv.lib libtelv.dll.a telvmon.exe)
targets=(telv telv_sim telv_msvc_import_lib telvmon)

stage=$out/telv-$version-windows
rm -rf "$stage"
mkdir -p "$stage/include" "$stage/bindings/dotnet" "$stage/bindings/python" "$stage/docs"
for pair in i686:x86 x86_64:x64; do
  arch=${pair%%:*}
  folder=${pair##*:}
  # Progress on stderr: the last line of stdout is the archive's path.
  echo "package-windows: building and staging $folder ($arch)" >&2
  build=$root/build-mingw-$arch
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" --toolchain "$root/cmake/toolchains/mingw-w64-$arch.cmake" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" >/dev/null
  mkdir -p "$stage/$folder"
  for f in "${arch_files[@]}"; do cp "$build/$f" "$stage/$folder/$f"; done
  # Debug information stays in the build tree: the shipped files are stripped.
  for f in "$stage/$folder"/*.dll "$stage/$folder"/*.exe; do "$arch-w64-mingw32-strip" --strip-debug "$f"; done
done
echo "package-windows: headers, bindings, docs and licence notices" >&2
cp "$root/include/telv.h" "$stage/include/"
cp "$root/bindings/dotnet/Telv.cs" "$stage/bindings/dotnet/"
cp "$root/bindings/python/telv.py" "$stage/bindings/python/"
cp "$root/docs/windows.md" "$stage/docs/"
cp "$root/LICENSE" "$stage/"
# The library of each notice, found by one of its headers (Boost's package carries its version).
mkdir -p "$stage/licenses"
for name_header in CLI11:CLI/CLI.hpp toml++:toml++/toml.h nlohmann-json:nlohmann/json.hpp \
                   Boost:boost/beast.hpp zlib-mingw-w64:/usr/x86_64-w64-mingw32/include/zlib.h; do
  name=${name_header%%:*}
  header=${name_header#*:}
  case $header in /*) ;; *) header=/usr/include/$header ;; esac
  package=$(dpkg -S "$header" | head -1 | cut -d: -f1)
  copyright=/usr/share/doc/$package/copyright
  [ -f "$copyright" ] || { echo "package-windows: no licence notice for $name ($copyright)" >&2; exit 1; }
  cp "$copyright" "$stage/licenses/$name.txt"
done

zip_file=$out/telv-$version-windows.zip
echo "package-windows: writing $zip_file" >&2
rm -f "$zip_file"
# Fixed times and no extra attributes: the same inputs make the same archive.
find "$stage" -exec touch -h -d "@$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 0)" {} +
(cd "$stage" && find . -type f | LC_ALL=C sort | sed 's|^\./||' | zip -X -q "$zip_file" -@)
echo "$zip_file"
