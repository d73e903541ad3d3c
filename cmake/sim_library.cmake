# libtelv_sim.so: the sixteen exports of libtelv.so over four simulated LM81 chips built in, for
# developing and testing applications on a machine without an SMBus adapter. The same library
# sources and POSIX platform layer as libtelv.so; "\\.\SMB0" is the built-in chips
# (sim/posix/default_device_sim.cpp) and no i2c-dev code is linked in.
#
# The target is telv_sim_shared (telv_sim names the simulator's static library of the tests).
include(GNUInstallDirs)

add_library(telv_sim_shared SHARED
  ${TELV_LIBRARY_SOURCES} ${TELV_PLATFORM_SOURCES}
  sim/sim_host.cpp sim/lm81_motion.cpp sim/builtin_chips.cpp sim/posix/default_device_sim.cpp)
target_include_directories(telv_sim_shared
  PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:include>
  PRIVATE src ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(telv_sim_shared PRIVATE TELV_BUILDING_LIBRARY)
target_link_libraries(telv_sim_shared PRIVATE Threads::Threads)
target_compile_options(telv_sim_shared PRIVATE -Wall -Wextra -Wpedantic -Wconversion)
set_target_properties(telv_sim_shared PROPERTIES
  OUTPUT_NAME telv_sim
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR})
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # The same version script as libtelv.so: the sixteen exports and nothing else.
  target_link_options(telv_sim_shared PRIVATE
    "-Wl,--version-script=${TELV_GENERATED_DIR}/telv.map")
  set_property(TARGET telv_sim_shared APPEND PROPERTY LINK_DEPENDS ${TELV_GENERATED_DIR}/telv.map)
endif()
install(TARGETS telv_sim_shared LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
