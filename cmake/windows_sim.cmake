# telv_sim.dll: telv.dll's sixteen exports over four simulated LM81 chips built in, for developing
# and testing applications on a machine without the SMBus driver. The same library sources as
# telv.dll; sim/windows/device_redirect.h, forced into each of them, sends CreateFileA,
# DeviceIoControl and CloseHandle on "\\.\SMB0" to the built-in chips, so that no request can reach
# a real device. Included by cmake/windows.cmake.

# The module-definition file of telv.dll, naming this module.
file(READ ${TELV_DEF_FILE} telv_def_text)
string(REPLACE "LIBRARY telv.dll" "LIBRARY telv_sim.dll" telv_def_text "${telv_def_text}")
set(TELV_SIM_DEF_FILE ${CMAKE_CURRENT_BINARY_DIR}/telv_sim.def)
file(WRITE ${TELV_SIM_DEF_FILE} "${telv_def_text}")

add_library(telv_sim_library_objects OBJECT ${TELV_WINDOWS_SOURCES})
target_include_directories(telv_sim_library_objects PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(telv_sim_library_objects PRIVATE TELV_BUILDING_LIBRARY)
target_compile_options(telv_sim_library_objects PRIVATE -Wall -Wextra -Wpedantic -Wconversion
  -include ${CMAKE_CURRENT_SOURCE_DIR}/sim/windows/device_redirect.h)

add_library(telv_sim SHARED
  $<TARGET_OBJECTS:telv_sim_library_objects>
  ${CMAKE_CURRENT_SOURCE_DIR}/sim/sim_host.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sim/lm81_motion.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sim/builtin_chips.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sim/windows/device_calls.cpp)
target_include_directories(telv_sim PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(telv_sim PRIVATE TELV_BUILDING_LIBRARY)
target_compile_options(telv_sim PRIVATE -Wall -Wextra -Wpedantic -Wconversion)
target_link_options(telv_sim PRIVATE
  ${TELV_SIM_DEF_FILE} -Wl,--kill-at -static-libgcc -static-libstdc++ -Wl,--no-undefined)
set_target_properties(telv_sim PROPERTIES PREFIX "" LINK_DEPENDS ${TELV_SIM_DEF_FILE})
install(TARGETS telv_sim RUNTIME DESTINATION bin)

if(TELV_BUILD_WINDOWS_TESTS)
  # The export-level check of the simulated chips, the same program as on Linux.
  add_executable(telv_sim_check ${CMAKE_CURRENT_SOURCE_DIR}/tests/sim_library/telv_sim_check.c)
  target_include_directories(telv_sim_check PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_compile_options(telv_sim_check PRIVATE -Wall -Wextra)
  target_link_options(telv_sim_check PRIVATE -static-libgcc)
  add_dependencies(telv_sim_check telv_sim)
endif()
