# VERSIONINFO resources: file and product version from project(VERSION), product name, a
# description per file and the copyright line, compiled by windres into each shipped Windows file.
# Included by cmake/windows.cmake.
enable_language(RC)

set(TELV_COPYRIGHT "Copyright (C) 2026 the telv developers; MIT licence")

# telv_version_resource(TARGET DESCRIPTION): TARGET's file carries the resource.
function(telv_version_resource target description)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(TELV_RC_FILETYPE VFT_APP)
    set(TELV_RC_FILENAME ${target}.exe)
  else()
    set(TELV_RC_FILETYPE VFT_DLL)
    set(TELV_RC_FILENAME ${target}.dll)
  endif()
  set(TELV_RC_DESCRIPTION "${description}")
  set(TELV_RC_INTERNAL_NAME ${target})
  set(TELV_RC_COPYRIGHT "${TELV_COPYRIGHT}")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/version/${target}.rc)
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/src/platform/windows/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
