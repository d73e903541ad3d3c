# Test tools of the Windows build, included at the end of cmake/windows.cmake when the Windows
# tests are built.

# The simulated SMBus driver from the command line (start, preset and read registers), for the
# tests that run programs against it under Wine (scripts/test-windows-dist.sh).
add_executable(smbsim_ctl ${TELV_WINDOWS_TESTS_DIR}/smbsim_ctl.c)
target_include_directories(smbsim_ctl PRIVATE ${TELV_WINDOWS_TESTS_DIR})
target_compile_options(smbsim_ctl PRIVATE -Wall -Wextra)
target_link_options(smbsim_ctl PRIVATE -static-libgcc)
target_link_libraries(smbsim_ctl PRIVATE advapi32)

# Sends Ctrl-C to telvmon.exe --watch and checks that it ends cleanly.
add_executable(ctrl_c_check ${TELV_WINDOWS_TESTS_DIR}/ctrl_c_check.c)
target_compile_options(ctrl_c_check PRIVATE -Wall -Wextra)
target_link_options(ctrl_c_check PRIVATE -static-libgcc)
