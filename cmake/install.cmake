# Installs libtelv.so with the public header, a CMake package (find_package(telv), target
# telv::telv) and a pkg-config file (pkg-config --cflags --libs telv).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TELV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/telv)

install(TARGETS telv EXPORT telvTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/include/telv.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT telvTargets NAMESPACE telv:: DESTINATION ${TELV_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/telvConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/telvConfig.cmake INSTALL_DESTINATION ${TELV_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/telvConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/telvConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/telvConfigVersion.cmake DESTINATION ${TELV_CMAKE_DIR})

# The pkg-config file finds its prefix relative to where it lies, so that the install prefix can
# still be chosen at install time (cmake --install --prefix).
file(RELATIVE_PATH TELV_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" TELV_PC_TO_PREFIX "${TELV_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/telv.pc.in ${CMAKE_CURRENT_BINARY_DIR}/telv.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/telv.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
