# Installs this build into folders of its own with cmake, runs the installed
# service (the service port, the Avahi daemon; a cupsd of its own) and
# validates the desktop entries with desktop-file-validate.
pkg_check_modules(PB_INSTALL_TEST_DEPS REQUIRED IMPORTED_TARGET cairo libpng libjpeg)
target_compile_definitions(${PB_TEST} PRIVATE PB_SERVICE_PROGRAM="$<TARGET_FILE:PressbridgeService>"
  PB_CMAKE="${CMAKE_COMMAND}" PB_INSTALL_PREFIX="${CMAKE_INSTALL_PREFIX}"
  PB_INSTALL_PROGRAMDIR="${PB_INSTALL_PROGRAMDIR}")
target_link_libraries(${PB_TEST} PRIVATE data PkgConfig::PB_INSTALL_TEST_DEPS)
target_include_directories(${PB_TEST} PRIVATE ${PROJECT_SOURCE_DIR}/platform)
# Everything that is installed is built first.
add_dependencies(${PB_TEST} PressbridgeService Pressbridge)
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK port6631 avahi)
set_property(TEST ${PB_TEST} PROPERTY TIMEOUT 300)
