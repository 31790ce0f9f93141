target_include_directories(${PB_TEST} PRIVATE ${PROJECT_SOURCE_DIR}/platform)
set_property(TEST ${PB_TEST} APPEND PROPERTY ENVIRONMENT QT_QPA_PLATFORM=offscreen)
# Qt keeps caches for the life of the process.
set_property(TEST ${PB_TEST} APPEND PROPERTY ENVIRONMENT ASAN_OPTIONS=detect_leaks=0)
