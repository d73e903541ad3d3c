# Cross build for Windows (i686) with mingw-w64 from Debian's packages
# (g++-mingw-w64-i686 and binutils-mingw-w64-i686).
#
#   cmake -S . -B build-mingw-i686 --toolchain cmake/toolchains/mingw-w64-i686.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TELV_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
