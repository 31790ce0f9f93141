# The built desktop program under a local account it makes, against the
# real service on port 6631, which prints on the CUPS test queues; makes its
# document with cairo.
pkg_check_modules(PB_DESKTOP_PRINT_DEPS REQUIRED IMPORTED_TARGET cairo libpng libjpeg)
target_compile_definitions(${PB_TEST} PRIVATE PB_SERVICE_PROGRAM="$<TARGET_FILE:PressbridgeService>"
  PB_DESKTOP_PROGRAM="$<TARGET_FILE:Pressbridge>")
target_link_libraries(${PB_TEST} PRIVATE PkgConfig::PB_DESKTOP_PRINT_DEPS)
target_include_directories(${PB_TEST} PRIVATE ${PROJECT_SOURCE_DIR}/tests/service ${PROJECT_SOURCE_DIR}/platform)
add_dependencies(${PB_TEST} PressbridgeService Pressbridge)
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK port6631 avahi cups accounts)
set_property(TEST ${PB_TEST} PROPERTY TIMEOUT 600)
set_property(TEST ${PB_TEST} APPEND PROPERTY ENVIRONMENT ASAN_OPTIONS=detect_leaks=0)
