# Linux: the default SMBus host behind "\\.\SMB<n>" is the kernel's i2c-dev adapter /dev/i2c-<n>
# ("\\.\SMB0": the adapter TELV_I2C_ADAPTER chooses).
set(TELV_DEFAULT_DEVICE_SOURCES
  src/platform/linux/i2c_syscalls.cpp
  src/platform/linux/errno_map.cpp
  src/platform/linux/sysfs.cpp
  src/platform/linux/adapter_choice.cpp
  src/platform/linux/identity.cpp
  src/platform/linux/host_diagnostics.cpp
  src/platform/linux/i2c_dev_host.cpp
  src/platform/linux/default_device.cpp
)

# Hidden visibility leaves the standard library's unique template data (std::make_shared's tag)
# in the dynamic symbol table; a version script keeps libtelv.so to its sixteen exports. The
# shared library target is defined after this file is read, so the option is applied at the end
# of the directory.
# (telv.map: made by cmake/exports.cmake.)
function(telv_apply_export_map)
  target_link_options(telv PRIVATE "-Wl,--version-script=${TELV_GENERATED_DIR}/telv.map")
  set_property(TARGET telv APPEND PROPERTY LINK_DEPENDS ${TELV_GENERATED_DIR}/telv.map)
endfunction()
cmake_language(DEFER CALL telv_apply_export_map)
