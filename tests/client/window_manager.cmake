# Its own Xvfb, openbox and trayer, xdotool's clicks and window geometry,
# the real service with the CUPS queues; makes a local account.
target_compile_definitions(${PB_TEST} PRIVATE QT_NO_KEYWORDS PB_SERVICE_PROGRAM="$<TARGET_FILE:PressbridgeService>")
target_include_directories(${PB_TEST} PRIVATE ${PROJECT_SOURCE_DIR}/tests/service ${PROJECT_SOURCE_DIR}/platform)
add_dependencies(${PB_TEST} PressbridgeService)
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK port6631 avahi cups accounts)
# Qt, fontconfig and the X libraries keep caches for the life of the process.
set_property(TEST ${PB_TEST} APPEND PROPERTY ENVIRONMENT ASAN_OPTIONS=detect_leaks=0)
