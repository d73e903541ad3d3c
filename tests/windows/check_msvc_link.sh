#!/usr/bin/env bash
# Proves telv.lib for MSVC-style toolchains: builds tests/windows/msvc_client.c with clang for the
# *-pc-windows-msvc target and links it with lld-link against telv.lib and a kernel32 import
# library only (no C runtime, no mingw library), then checks the symbols of telv.lib and the
# client's import table.
#
#   tests/windows/check_msvc_link.sh ARCH BUILD_DIR
#
# ARCH is x86_64 or i686; BUILD_DIR holds telv.lib (the mingw-w64 build). Writes
# BUILD_DIR/msvc-link/msvc_client.exe. Checked:
#   - telv.lib holds sixteen short-import members for telv.dll: x64 with the plain symbols
#     (__imp_TelvInit), x86 with the stdcall-decorated ones (__imp__TelvInit@4) of import name type
#     "undecorate", so that the loader binds the plain exported name;
#   - the client compiles and links with nothing but telv.lib and kernel32;
#   - the client imports exactly the sixteen plain names from telv.dll, and nothing from any DLL
#     but telv.dll and kernel32.dll.
# Prints one line per check and "msvc-link ARCH: N passed, N failed"; exits non-zero on a failure.
set -uo pipefail

arch=${1:?usage: check_msvc_link.sh x86_64|i686 BUILD_DIR}
dir=${2:?usage: check_msvc_link.sh x86_64|i686 BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=$dir/msvc-link
implib=$dir/telv.lib
mkdir -p "$out"

first_tool() { local t; for t in "$@"; do command -v "$t" >/dev/null && { echo "$t"; return 0; }; done; return 1; }
clang=$(first_tool clang clang-16 clang-15 clang-14) || { echo "check_msvc_link: clang not found"; exit 2; }
lld_link=$(first_tool lld-link lld-link-16 lld-link-15 lld-link-14) || { echo "check_msvc_link: lld-link not found"; exit 2; }
dlltool=$(first_tool llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14) || { echo "check_msvc_link: llvm-dlltool not found"; exit 2; }
llvm_nm=$(first_tool llvm-nm llvm-nm-16 llvm-nm-15 llvm-nm-14) || { echo "check_msvc_link: llvm-nm not found"; exit 2; }
readobj=$(first_tool llvm-readobj llvm-readobj-16 llvm-readobj-15 llvm-readobj-14) || { echo "check_msvc_link: llvm-readobj not found"; exit 2; }
objdump=${OBJDUMP:-$arch-w64-mingw32-objdump}
[ -f "$implib" ] || { echo "check_msvc_link: $implib missing (build first)"; exit 2; }

expected=$(cmake -P "$root/cmake/exports.cmake" | sort)   # the sixteen decorated names
expected_names=$(sed 's/@.*//' <<<"$expected" | sort)

# shellcheck source=scripts/lib/check.sh
source "$(dirname "$0")/../../scripts/lib/check.sh"
check_label="$arch: "
oneline() { tr '\n' ' ' <<<"$1" | sed 's/ *$//'; }

# The symbols of telv.lib.
if [ "$arch" = i686 ]; then
  want=$(while IFS=@ read -r name bytes; do echo "__imp__$name@$bytes"; echo "_$name@$bytes"; done <<<"$expected" | sort)
  machine=i386; kill_at=-k; want_type=undecorate
else
  want=$(while read -r name; do echo "__imp_$name"; echo "$name"; done <<<"$expected_names" | sort)
  machine=i386:x86-64; kill_at=; want_type=name
fi
have=$("$llvm_nm" "$implib" 2>/dev/null | awk '$2 == "T" || $2 == "I" || $2 == "D" { print $3 }' | grep -E 'Telv' | sort)
diff_out=$(diff <(echo "$want") <(echo "$have"))
check_status "telv.lib defines $( [ "$arch" = i686 ] && echo 'the stdcall-decorated' || echo 'the plain' ) symbols of the sixteen exports" $? "${diff_out//$'\n'/ | }"
listing=$("$readobj" "$implib" 2>/dev/null)
members=$(grep -c 'Format: COFF-import-file' <<<"$listing")
types=$(awk '/^File: / { dll = $2 } /Name type:/ { print dll, $3 }' <<<"$listing" | sort | uniq -c | sed 's/^ *//')
check_status "telv.lib: sixteen short-import members for telv.dll, name type '$want_type'" \
  "$([ "$members" -eq 16 ] && [ "$types" = "16 telv.dll $want_type" ]; echo $?)" \
  "members: $members; by DLL and name type: $(oneline "$types")"

# The client: clang for the MSVC target, lld-link, telv.lib and kernel32 only.
kernel32_def=$out/kernel32.def
{ echo "LIBRARY kernel32.dll"; echo "EXPORTS"
  if [ "$arch" = i686 ]; then printf '  %s\n' GetStdHandle@4 WriteFile@20 ExitProcess@4
  else printf '  %s\n' GetStdHandle WriteFile ExitProcess; fi; } >"$kernel32_def"
log=$out/build.log
if "$dlltool" -m $machine -d "$kernel32_def" $kill_at -l "$out/kernel32.lib" >"$log" 2>&1 &&
   "$clang" --target="$arch-pc-windows-msvc" -ffreestanding -fno-builtin -O1 -Wall -Wextra -Werror \
     -I"$root/include" -c "$here/msvc_client.c" -o "$out/msvc_client.obj" >>"$log" 2>&1 &&
   "$lld_link" /nologo /entry:mainCRTStartup /subsystem:console /nodefaultlib \
     /out:"$out/msvc_client.exe" "$out/msvc_client.obj" "$implib" "$out/kernel32.lib" >>"$log" 2>&1; then
  check_status "clang --target=$arch-pc-windows-msvc and lld-link build the client against telv.lib" 0
else
  check_status "clang --target=$arch-pc-windows-msvc and lld-link build the client against telv.lib" 1 "$(cat "$log")"
  echo "msvc-link $arch: $passed passed, $failed failed"
  exit 1
fi

client_p=$("$objdump" -p "$out/msvc_client.exe")
dlls=$(awk '/DLL Name:/ { print tolower($3) }' <<<"$client_p" | sort | tr '\n' ' ' | sed 's/ $//')
check_status "the client imports from telv.dll and kernel32.dll only ($dlls)" \
  "$([ "$dlls" = "kernel32.dll telv.dll" ]; echo $?)"
client_imports=$(awk '
  /DLL Name:/ { on = (tolower($3) == "telv.dll"); next }
  on && /^[ \t]*$/ { on = 0 }
  on && /^[ \t]+[0-9a-f]+[ \t]+[0-9]+[ \t]+/ { print $3 }' <<<"$client_p" | sort)
diff_out=$(diff <(echo "$expected_names") <(echo "$client_imports"))
check_status "the client imports the sixteen plain names from telv.dll" $? "${diff_out//$'\n'/ | }"

echo "msvc-link $arch: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
