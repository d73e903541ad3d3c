#!/usr/bin/env bash
# Checks the export and import tables of a built telv.dll, with objdump from the mingw binutils.
#
#   tests/windows/check_pe_tables.sh ARCH BUILD_DIR
#
# ARCH is x86_64 or i686; BUILD_DIR holds telv.dll, libtelv.dll.a, telv_link_check.exe (a client
# linked against the import library) and generated/telv.def. The sixteen exports and their argument
# bytes come from the list of cmake/exports.cmake. Checked:
#   - the export table holds exactly the sixteen names, undecorated, no other entry, no forwarder,
#     and names the module telv.dll;
#   - the DLL imports from system DLLs only: KERNEL32 and the C runtime; no libstdc++, libgcc or
#     libwinpthread DLL;
#   - 32-bit: every export is __stdcall: each of its returns pops the argument bytes that the
#     decoration in the module-definition file names (ret $4 for TelvInit, ...);
#   - the import library and a client compiled against include/telv.h: the client imports the
#     sixteen plain names from telv.dll (in the 32-bit build through the decorated symbols).
# Prints one line per check and "pe-tables ARCH: N passed, N failed"; exits non-zero on a failure.
set -uo pipefail

arch=${1:?usage: check_pe_tables.sh x86_64|i686 BUILD_DIR}
dir=${2:?usage: check_pe_tables.sh x86_64|i686 BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
def_file=$dir/generated/telv.def
objdump=${OBJDUMP:-$arch-w64-mingw32-objdump}
nm=${NM:-$arch-w64-mingw32-nm}
dll=$dir/telv.dll
implib=$dir/libtelv.dll.a
client=$dir/telv_link_check.exe

# The sixteen exports with the bytes of their arguments (NAME:BYTES), from the one list.
mapfile -t expected < <(cmake -P "$here/../../cmake/exports.cmake" | tr '@' ':')
[ "${#expected[@]}" -eq 16 ] || { echo "check_pe_tables: cmake -P cmake/exports.cmake gave ${#expected[@]} names"; exit 2; }
expected_names=$(printf '%s\n' "${expected[@]%%:*}" | sort)

# shellcheck source=scripts/lib/check.sh
source "$(dirname "$0")/../../scripts/lib/check.sh"
check_label="$arch: "
oneline() { tr '\n' ' ' <<<"$1" | sed 's/ *$//'; }  # the lines of $1 joined by spaces

for tool in "$objdump" "$nm"; do
  command -v "$tool" >/dev/null || { echo "check_pe_tables: $tool not found"; exit 2; }
done
for f in "$dll" "$implib" "$client" "$def_file"; do
  [ -f "$f" ] || { echo "check_pe_tables: $f missing (build first)"; exit 2; }
done

dll_p=$("$objdump" -p "$dll") || { echo "check_pe_tables: objdump -p $dll failed"; exit 2; }

# Export names: the entries of the "[Ordinal/Name Pointer] Table" section.
export_names=$(awk '
  /^\[(Ordinal\/Name Pointer|Name Pointer\/Ordinal)\] Table[ \t]*$/ { on = 1; next }
  on && /^[ \t]*$/ { on = 0 }
  on && match($0, /\][ \t]+[^ \t]+/) { print $NF }' <<<"$dll_p" | sort)
diff_out=$(diff <(echo "$expected_names") <(echo "$export_names"))
check_status "export names are exactly the sixteen plain names" $? "${diff_out//$'\n'/ | }"

eat_entries=$(grep -cE '^[[:space:]]+\[[[:space:]]*[0-9]+\] \+base\[' <<<"$dll_p")
forwarders=$(grep -ciE 'forwarder' <<<"$dll_p")
check_status "export address table has 16 entries and no forwarder" \
  "$([ "$eat_entries" -eq 16 ] && [ "$forwarders" -eq 0 ]; echo $?)" \
  "entries: $eat_entries, forwarders: $forwarders"

module_name=$(awk '/^Name[ \t]+[0-9a-fA-F]+ / { print $3; exit }' <<<"$dll_p")
check_status "export table names the module telv.dll" "$([ "$module_name" = telv.dll ]; echo $?)" \
  "module name: '$module_name'"

# Imports: system DLLs only.
imports=$(awk '/DLL Name:/ { print $3 }' <<<"$dll_p")
bad_imports=$(grep -viE '^(kernel32\.dll|msvcrt\.dll|ucrtbase\.dll|api-ms-win-crt-[a-z0-9-]+\.dll)$' <<<"$imports")
check_status "imports only KERNEL32 and the C runtime ($(oneline "$imports"))" \
  "$([ -z "$bad_imports" ] && grep -qix 'kernel32.dll' <<<"$imports"; echo $?)" \
  "unexpected: $(oneline "$bad_imports")"
runtime_dlls=$(grep -iE 'libstdc|libgcc|winpthread' <<<"$imports")
check_status "no libstdc++, libgcc or libwinpthread DLL" "$([ -z "$runtime_dlls" ]; echo $?)" "$runtime_dlls"

# The module-definition file agrees with the contract (names and stdcall argument bytes).
def_entries=$(grep -E '^[[:space:]]+Telv[A-Za-z]+@[0-9]+' "$def_file" | tr -d ' \t' | tr '@' ':' | sort)
diff_out=$(diff <(printf '%s\n' "${expected[@]}" | sort) <(echo "$def_entries"))
check_status "the generated telv.def lists the sixteen exports with their argument bytes" $? "${diff_out//$'\n'/ | }"

# 32-bit: the calling convention, read from the code: every return of an export pops its
# arguments (stdcall), as many bytes as its decoration says.
if [ "$arch" = i686 ]; then
  image_base=$(awk '/^ImageBase/ { print $2; exit }' <<<"$dll_p")
  declare -A rva_by_index=()
  while read -r index rva; do rva_by_index[$index]=$rva; done < <(
    sed -nE 's/^[[:space:]]+\[[[:space:]]*([0-9]+)\] \+base\[[[:space:]]*[0-9]+\] ([0-9a-fA-F]+) Export RVA.*/\1 \2/p' <<<"$dll_p")
  declare -A index_by_name=()
  while read -r index name; do index_by_name[$name]=$index; done < <(awk '
    /^\[(Ordinal\/Name Pointer|Name Pointer\/Ordinal)\] Table[ \t]*$/ { on = 1; next }
    on && /^[ \t]*$/ { on = 0 }
    on { gsub(/[\[\]]/, " "); print $1, $2 }' <<<"$dll_p")
  bad=()
  for entry in "${expected[@]}"; do
    name=${entry%%:*}
    bytes=${entry##*:}
    index=${index_by_name[$name]:-}
    rva=${index:+${rva_by_index[$index]:-}}
    if [ -z "$rva" ]; then bad+=("$name: not exported"); continue; fi
    start=$((0x$image_base + 0x$rva))
    # The function runs from its start to the next symbol label; without symbols, to its first ret.
    rets=$("$objdump" -d --no-show-raw-insn --start-address=$start --stop-address=$((start + 4096)) "$dll" |
      awk -v first="$(printf '%x' $start)" '
        /^[0-9a-f]+ <.*>:$/ { if (seen) exit; seen = 1; next }
        /:[ \t]+ret/ { sub(/^.*:[ \t]+/, ""); gsub(/[ \t]+/, " "); print; if (!seen) exit }')
    want="ret \$0x$(printf '%x' "$bytes")"
    if [ -z "$rets" ] || grep -qvxF "$want" <<<"$rets"; then
      bad+=("$name: expected every return to be '$want', found: $(oneline "$rets")")
    fi
  done
  check_status "every export is __stdcall (ret \$N pops its argument bytes)" ${#bad[@]} "${bad[@]}"
fi

# The import library, and what a client compiled against the header imports through it.
if [ "$arch" = i686 ]; then prefix=__imp__; else prefix=__imp_; fi
implib_syms=$("$nm" "$implib" 2>/dev/null | awk '$2 == "I" && $3 ~ /^__imp_/ { print $3 }' | sort)
want_syms=$(for entry in "${expected[@]}"; do
  if [ "$arch" = i686 ]; then echo "$prefix${entry%%:*}@${entry##*:}"; else echo "$prefix${entry%%:*}"; fi
done | sort)
missing=$(comm -23 <(echo "$want_syms") <(echo "$implib_syms"))
check_status "import library defines $( [ "$arch" = i686 ] && echo 'the decorated ' )symbols of the sixteen exports" \
  "$([ -z "$missing" ]; echo $?)" "missing: $(oneline "$missing")"

client_imports=$("$objdump" -p "$client" | awk '
  /DLL Name:/ { on = (tolower($3) == "telv.dll"); next }
  on && /^[ \t]*$/ { on = 0 }
  on && /^[ \t]+[0-9a-f]+[ \t]+[0-9]+[ \t]+/ { print $3 }' | sort)
diff_out=$(diff <(echo "$expected_names") <(echo "$client_imports"))
check_status "a client built with telv.h and the import library imports the sixteen plain names" $? \
  "${diff_out//$'\n'/ | }"

echo "pe-tables $arch: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
