# What both mingw-w64 toolchain files share; each sets CMAKE_SYSTEM_PROCESSOR and
# TELV_MINGW_TRIPLE first.
#
# Debian ships each compiler in two thread models. telvmon.exe needs C++ threads (serve's bus
# owner and HTTP server), which only the posix model has in this compiler, so that model is taken.
# Every program and DLL is linked with -static: the posix model's runtime (libwinpthread) is then
# part of the file, and each one still depends on system DLLs only.
set(CMAKE_SYSTEM_NAME Windows)

foreach(lang_tool IN ITEMS "C;gcc" "CXX;g++")
  list(GET lang_tool 0 lang)
  list(GET lang_tool 1 tool)
  find_program(TELV_MINGW_${lang}_COMPILER NAMES ${TELV_MINGW_TRIPLE}-${tool}-posix
                                                 ${TELV_MINGW_TRIPLE}-${tool} REQUIRED)
  set(CMAKE_${lang}_COMPILER ${TELV_MINGW_${lang}_COMPILER})
endforeach()
find_program(CMAKE_RC_COMPILER NAMES ${TELV_MINGW_TRIPLE}-windres)
find_program(CMAKE_OBJDUMP NAMES ${TELV_MINGW_TRIPLE}-objdump)

foreach(kind IN ITEMS EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT -static)
endforeach()

set(CMAKE_FIND_ROOT_PATH /usr/${TELV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
