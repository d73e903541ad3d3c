# Cross build for Windows (x86_64) with mingw-w64 from Debian's packages
# (g++-mingw-w64-x86-64 and binutils-mingw-w64-x86-64).
#
#   cmake -S . -B build-mingw-x86_64 --toolchain cmake/toolchains/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TELV_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
