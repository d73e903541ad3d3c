# telv.lib: the import library in the COFF short-import format that MSVC's link.exe and LLVM's
# lld-link read, made from the module-definition file by llvm-dlltool (Debian's llvm), beside the
# GNU libtelv.dll.a. Included by cmake/windows.cmake.
#
#   x64: the names without their @N decoration (__imp_TelvInit, TelvInit): one calling convention,
#        no decoration, as an MSVC x64 caller refers to them.
#   x86: the stdcall-decorated symbols an MSVC caller compiled against telv.h refers to
#        (__imp__TelvInit@4, _TelvInit@4), each with the import name type "undecorate", so that the
#        loader looks up the plain exported name (TelvInit).
option(TELV_MSVC_IMPORT_LIBRARY "Make telv.lib for MSVC and lld-link (needs llvm-dlltool)" ON)
if(NOT TELV_MSVC_IMPORT_LIBRARY)
  return()
endif()

find_program(TELV_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14
             REQUIRED DOC "llvm-dlltool (Debian package llvm), for telv.lib")

set(TELV_MSVC_IMPORT_LIB ${CMAKE_CURRENT_BINARY_DIR}/telv.lib)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  file(READ ${TELV_DEF_FILE} telv_def_text)
  string(REGEX REPLACE "(Telv[A-Za-z]+)@[0-9]+" "\\1" telv_def_text "${telv_def_text}")
  set(telv_plain_def ${CMAKE_CURRENT_BINARY_DIR}/telv_x64.def)
  file(WRITE ${telv_plain_def} "${telv_def_text}")
  set(telv_dlltool_args -m i386:x86-64 -d ${telv_plain_def})
else()
  set(telv_dlltool_args -m i386 -d ${TELV_DEF_FILE} -k)
endif()
add_custom_command(OUTPUT ${TELV_MSVC_IMPORT_LIB}
  COMMAND ${TELV_LLVM_DLLTOOL} ${telv_dlltool_args} -D telv.dll -l ${TELV_MSVC_IMPORT_LIB}
  DEPENDS ${TELV_DEF_FILE}
  COMMENT "telv.lib (COFF short import library for MSVC and lld-link)")
add_custom_target(telv_msvc_import_lib ALL DEPENDS ${TELV_MSVC_IMPORT_LIB})
install(FILES ${TELV_MSVC_IMPORT_LIB} DESTINATION lib)
