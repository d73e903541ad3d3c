# The sixteen exports of include/telv.h with their parameter types: the one list of them. From it
# the build makes, in ${TELV_GENERATED_DIR}:
#   telv.def           the module-definition file of telv.dll (32-bit stdcall decoration, @N);
#   telv.map           the version script of libtelv.so and libtelv_sim.so;
#   telv_exports.inc   TELV_EXPORTS(X), X(name, (parameters), (arguments)) per export, for the
#                      forwarders of telvmon.exe (tools/telvmon/platform/windows/).
# The export checks read it too: tests/linux_host/check_exports.cmake includes this file, and the
# shell and Python checks run it as a script, `cmake -P cmake/exports.cmake`, which prints one
# decorated name per line (TelvInit@4, ...).
#
# Every parameter is a 32-bit integer or a pointer: four bytes each on 32-bit Windows, so the
# decoration is four bytes per parameter. The compiler holds the list to the header: the forwarders
# are definitions of the functions that include/telv.h declares.
set(TELV_EXPORTS
  "TelvInit(uint32_t)"
  "TelvDeInit(uint32_t)"
  "TelvTempGet(uint32_t, uint8_t*)"
  "TelvTempLimitGet(uint32_t, uint32_t, uint8_t*)"
  "TelvTempLimitSet(uint32_t, uint32_t, uint32_t)"
  "TelvVoltGet(uint32_t, uint32_t, uint8_t*)"
  "TelvVoltLimitGet(uint32_t, uint32_t, uint32_t, uint8_t*)"
  "TelvVoltLimitSet(uint32_t, uint32_t, uint32_t, uint32_t)"
  "TelvFanCountGet(uint32_t, uint32_t, uint8_t*)"
  "TelvFanDivisorGet(uint32_t, uint32_t, uint8_t*)"
  "TelvFanDivisorSet(uint32_t, uint32_t, uint32_t)"
  "TelvFanLimitGet(uint32_t, uint32_t, uint8_t*)"
  "TelvFanLimitSet(uint32_t, uint32_t, uint32_t)"
  "TelvStatusGet(uint32_t, uint8_t*, uint8_t*)"
  "TelvVidGet(uint32_t, uint8_t*)"
  "TelvDacSet(uint32_t, uint32_t)"
)

# telv_export_parts(ENTRY NAME_VAR TYPES_VAR): the name and the list of parameter types of one entry.
function(telv_export_parts entry name_var types_var)
  string(REGEX MATCH "^([A-Za-z]+)\\((.*)\\)$" whole "${entry}")
  if(NOT whole)
    message(FATAL_ERROR "cmake/exports.cmake: malformed entry '${entry}'")
  endif()
  string(REPLACE "," ";" types "${CMAKE_MATCH_2}")
  list(TRANSFORM types STRIP)
  set(${name_var} ${CMAKE_MATCH_1} PARENT_SCOPE)
  set(${types_var} ${types} PARENT_SCOPE)
endfunction()

# telv_export_names(OUT_VAR [DECORATED]): the sixteen names, plain or with their @N decoration.
function(telv_export_names out_var)
  set(names)
  foreach(entry IN LISTS TELV_EXPORTS)
    telv_export_parts("${entry}" name types)
    if(ARGV1 STREQUAL "DECORATED")
      list(LENGTH types count)
      math(EXPR bytes "4 * ${count}")
      string(APPEND name "@${bytes}")
    endif()
    list(APPEND names ${name})
  endforeach()
  set(${out_var} ${names} PARENT_SCOPE)
endfunction()

# Writes telv.def, telv.map and telv_exports.inc into DIR (only when their text changes, so that
# nothing relinks without cause).
function(telv_generate_export_files dir)
  telv_export_names(decorated DECORATED)
  telv_export_names(plain)

  set(def "; The export table of telv.dll: the sixteen functions of include/telv.h and nothing else.
; Made by cmake/exports.cmake from its list; edit the list, not this file.
;
; Every function is __stdcall (WINAPI). The names carry the 32-bit decoration, @ and the bytes of
; arguments, so that the 32-bit import library refers to the decorated symbols that 32-bit callers
; compiled against telv.h use. The DLL itself exports the plain names in both builds: it is linked
; with --kill-at, which removes the decoration from the exported names, and the 32-bit import
; library is made from this file with dlltool --kill-at (cmake/windows.cmake). On 64-bit Windows
; there is one calling convention and no decoration; the linker drops the suffixes there too.
LIBRARY telv.dll
EXPORTS
")
  foreach(name IN LISTS decorated)
    string(APPEND def "  ${name}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${dir}/telv.def CONTENT "${def}" @ONLY)

  list(JOIN plain "; " map_names)
  file(CONFIGURE OUTPUT ${dir}/telv.map @ONLY CONTENT
"/* The dynamic symbols of libtelv.so: the sixteen exports and nothing else.
   Made by cmake/exports.cmake from its list. */
{
  global:
    ${map_names};
  local: *;
};
")

  set(inc "// TELV_EXPORTS(X): X(name, (parameters), (arguments)) for each of the sixteen exports of\n")
  string(APPEND inc "// telv.h. Made by cmake/exports.cmake from its list; edit the list, not this file.\n")
  string(APPEND inc "#define TELV_EXPORTS(X)")
  foreach(entry IN LISTS TELV_EXPORTS)
    telv_export_parts("${entry}" name types)
    set(parameters)
    set(arguments)
    set(index 0)
    foreach(type IN LISTS types)
      list(APPEND parameters "${type} a${index}")
      list(APPEND arguments "a${index}")
      math(EXPR index "${index} + 1")
    endforeach()
    list(JOIN parameters ", " parameters)
    list(JOIN arguments ", " arguments)
    string(APPEND inc " \\\n  X(${name}, (${parameters}), (${arguments}))")
  endforeach()
  string(APPEND inc "\n")
  file(CONFIGURE OUTPUT ${dir}/telv_exports.inc CONTENT "${inc}" @ONLY)
endfunction()

# As a script: print the decorated names, one a line.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  telv_export_names(decorated DECORATED)
  list(JOIN decorated "\n" text)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${text}")
endif()
