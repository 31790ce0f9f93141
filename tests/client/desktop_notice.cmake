# Its own Xvfb and trayer, the real service (without a print server) and
# the window in-process, which keeps and opens the phone's documents.
target_compile_definitions(${PB_TEST} PRIVATE QT_NO_KEYWORDS PB_SERVICE_PROGRAM="$<TARGET_FILE:PressbridgeService>")
target_include_directories(${PB_TEST} PRIVATE ${PROJECT_SOURCE_DIR}/tests/service ${PROJECT_SOURCE_DIR}/platform)
add_dependencies(${PB_TEST} PressbridgeService)
pb_with_program_modules(${PB_TEST})
pkg_check_modules(PB_DESKTOP_NOTICE_DEPS REQUIRED IMPORTED_TARGET cairo libpng libjpeg)
target_link_libraries(${PB_TEST} PRIVATE PkgConfig::PB_DESKTOP_NOTICE_DEPS)
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK port6631 avahi)
set_property(TEST ${PB_TEST} PROPERTY TIMEOUT 300)
set_property(TEST ${PB_TEST} APPEND PROPERTY ENVIRONMENT ASAN_OPTIONS=detect_leaks=0)
