# telvmon.exe, the monitor over telv.dll (or telv_sim.dll with --simulate), with its version
# resource. Included by cmake/windows.cmake.
option(TELV_BUILD_TOOLS "Build telvmon" ON)
if(NOT TELV_BUILD_TOOLS)
  return()
endif()
add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/tools/telvmon)
# telv_exports.inc, the list of the sixteen exports that its forwarders are made from.
target_include_directories(telvmon PRIVATE ${TELV_GENERATED_DIR})
telv_version_resource(telvmon "telvmon: shows and sets the LM81 hardware monitors")
install(TARGETS telvmon RUNTIME DESTINATION bin)
