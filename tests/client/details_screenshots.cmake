# Runs itself under xvfb-run -a (xcb); a test peer on port 6631.
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK port6631)
target_compile_definitions(${PB_TEST} PRIVATE QT_NO_KEYWORDS)
target_include_directories(${PB_TEST} PRIVATE ${PROJECT_SOURCE_DIR}/platform)
# Qt, fontconfig and the X libraries keep caches for the life of the process.
set_property(TEST ${PB_TEST} APPEND PROPERTY ENVIRONMENT ASAN_OPTIONS=detect_leaks=0)
