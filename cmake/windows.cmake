# The Windows build: telv.dll and its import library, 32- or 64-bit, from the same library sources
# as every other platform. The platform layer is <windows.h> itself (src/platform/win32.h), so no
# platform sources are added here.
#
# Included by the top CMakeLists.txt when WIN32. Made for mingw-w64 (cmake/toolchains/); the
# Windows test programs and the simulated SMBus driver (tests/windows/) are built alongside unless
# TELV_BUILD_WINDOWS_TESTS is OFF. scripts/test-windows.sh builds and runs everything.

option(TELV_BUILD_WINDOWS_TESTS "Build the Windows test programs and the simulated SMBus driver" ON)

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  message(FATAL_ERROR "telv: the Windows build is made with mingw-w64 (cmake/toolchains/); "
                      "compiler ${CMAKE_CXX_COMPILER_ID} is not supported")
endif()

set(TELV_DEF_FILE ${TELV_GENERATED_DIR}/telv.def)   # made by cmake/exports.cmake
list(TRANSFORM TELV_LIBRARY_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/
     OUTPUT_VARIABLE TELV_WINDOWS_SOURCES)

# telv.dll: exactly the sixteen exports of the module-definition file, by their plain names, and
# no dependency but system DLLs (KERNEL32 and the C runtime): the compiler's runtime is linked in.
add_library(telv SHARED ${TELV_WINDOWS_SOURCES})
target_include_directories(telv
  PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:include>
  PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_compile_definitions(telv PRIVATE TELV_BUILDING_LIBRARY)
target_compile_options(telv PRIVATE -Wall -Wextra -Wpedantic -Wconversion)
target_link_options(telv PRIVATE
  ${TELV_DEF_FILE} -Wl,--kill-at -static-libgcc -static-libstdc++ -Wl,--no-undefined)
set_target_properties(telv PROPERTIES
  PREFIX ""                      # telv.dll
  IMPORT_PREFIX "lib"            # libtelv.dll.a, the mingw name: -ltelv finds it
  IMPORT_SUFFIX ".dll.a"
  LINK_DEPENDS ${TELV_DEF_FILE})

# The 32-bit import library. The linker's own one would carry the names without their stdcall
# decoration (--kill-at strips both sides), while a 32-bit caller compiled against telv.h refers to
# TelvInit@4 and so on. dlltool --kill-at makes the one that maps each decorated symbol to the
# plain exported name.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  if(NOT CMAKE_DLLTOOL)
    get_filename_component(telv_cc_name ${CMAKE_C_COMPILER} NAME)
    string(REGEX MATCH "^.*-mingw32-" telv_tool_prefix "${telv_cc_name}")
    find_program(CMAKE_DLLTOOL NAMES ${telv_tool_prefix}dlltool dlltool REQUIRED)
  endif()
  add_custom_command(TARGET telv POST_BUILD
    COMMAND ${CMAKE_DLLTOOL} --input-def ${TELV_DEF_FILE} --dllname telv.dll --kill-at
            --output-lib $<TARGET_LINKER_FILE:telv>
    COMMENT "32-bit import library with stdcall-decorated symbols")
endif()

install(TARGETS telv RUNTIME DESTINATION bin ARCHIVE DESTINATION lib)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/include/telv.h DESTINATION include)

# The import library for MSVC and lld-link, the simulated-chip DLL, and the version resources.
include(${CMAKE_CURRENT_LIST_DIR}/windows_import_lib.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/windows_sim.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/windows_version.cmake)
telv_version_resource(telv "telv: LM81 hardware monitors on the SMBus")
telv_version_resource(telv_sim "telv over four simulated LM81 chips, for development without hardware")
include(${CMAKE_CURRENT_LIST_DIR}/windows_telvmon.cmake)

if(NOT TELV_BUILD_WINDOWS_TESTS)
  return()
endif()

set(TELV_WINDOWS_TESTS_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/windows)

# The end-to-end test program: loads telv.dll with LoadLibraryA and GetProcAddress, as a client
# without the import library does, and drives it against the simulated SMBus driver under Wine.
add_executable(telv_wine_test ${TELV_WINDOWS_TESTS_DIR}/telv_wine_test.c)
target_include_directories(telv_wine_test PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/include ${TELV_WINDOWS_TESTS_DIR})
target_compile_options(telv_wine_test PRIVATE -Wall -Wextra)
target_link_options(telv_wine_test PRIVATE -static-libgcc)
target_link_libraries(telv_wine_test PRIVATE advapi32)
add_dependencies(telv_wine_test telv)

# A client linked against the import library with the public header: its import table shows what
# a compiled caller asks telv.dll for (the check script reads it); the 64-bit one also runs under
# Wine.
add_executable(telv_link_check ${TELV_WINDOWS_TESTS_DIR}/telv_link_check.c)
target_compile_options(telv_link_check PRIVATE -Wall -Wextra)
target_link_options(telv_link_check PRIVATE -static-libgcc)
target_link_libraries(telv_link_check PRIVATE telv)

# A DLL that initialises a chip on request and releases it from its own DllMain, under the loader
# lock, as a C++ wrapper DLL does; built twice, for the test of two such DLLs at once.
foreach(consumer telv_consumer telv_consumer2)
  add_library(${consumer} SHARED ${TELV_WINDOWS_TESTS_DIR}/telv_consumer_dll.c)
  target_include_directories(${consumer} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_compile_options(${consumer} PRIVATE -Wall -Wextra)
  target_link_options(${consumer} PRIVATE -static-libgcc)
  target_link_libraries(${consumer} PRIVATE telv)
  set_target_properties(${consumer} PROPERTIES PREFIX "")
endforeach()

# The simulated SMBus host driver, a kernel-mode driver for Wine's driver host (64-bit only: in
# the 64-bit prefixes of the Wine tests the driver host is 64-bit, and it serves the 32-bit
# programs as well).
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  find_path(TELV_DDK_INCLUDE_DIR wdm.h PATH_SUFFIXES ddk REQUIRED
            DOC "the mingw-w64 DDK headers (ddk/wdm.h)")
  add_library(smbsim SHARED ${TELV_WINDOWS_TESTS_DIR}/smbsim_driver.c)
  target_include_directories(smbsim PRIVATE ${TELV_DDK_INCLUDE_DIR} ${TELV_WINDOWS_TESTS_DIR})
  target_compile_options(smbsim PRIVATE -Wall -Wextra -fno-stack-protector -fno-builtin)
  target_link_options(smbsim PRIVATE
    -nostdlib -Wl,--subsystem,native -Wl,--entry,DriverEntry)
  target_link_libraries(smbsim PRIVATE ntoskrnl)
  set_target_properties(smbsim PROPERTIES PREFIX "" SUFFIX ".sys")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/windows_test_tools.cmake)
