# Its own Xvfb and trayer, xdotool's keys and clicks, the real service and
# the built program; the CUPS queues give the service its printers.
target_compile_definitions(${PB_TEST} PRIVATE QT_NO_KEYWORDS PB_SERVICE_PROGRAM="$<TARGET_FILE:PressbridgeService>"
  PB_DESKTOP_PROGRAM="$<TARGET_FILE:Pressbridge>")
target_include_directories(${PB_TEST} PRIVATE ${PROJECT_SOURCE_DIR}/tests/service ${PROJECT_SOURCE_DIR}/platform)
add_dependencies(${PB_TEST} PressbridgeService Pressbridge)
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK port6631 avahi cups)
# Qt, fontconfig and the X libraries keep caches for the life of the process.
set_property(TEST ${PB_TEST} APPEND PROPERTY ENVIRONMENT ASAN_OPTIONS=detect_leaks=0)
