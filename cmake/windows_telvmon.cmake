# telvmon.exe, the monitor over telv.dll (or telv_sim.dll with --simulate), with its version
# resource. Included by cmake/windows.cmake.
option(TELV_BUILD_TOOLS "Build telvmon" ON)
if(NOT TELV_BUILD_TOOLS)
  return()
endif()
add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/tools/telvmon)
telv_version_resource(telvmon "telvmon: shows and sets the LM81 hardware monitors")
install(TARGETS telvmon RUNTIME DESTINATION bin)
