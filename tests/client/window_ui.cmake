# The window on Qt's offscreen platform, with the built program for a
# second start; a test peer on port 6631.
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK port6631)
set_property(TEST ${PB_TEST} APPEND PROPERTY ENVIRONMENT QT_QPA_PLATFORM=offscreen)
target_compile_definitions(${PB_TEST} PRIVATE QT_NO_KEYWORDS PB_DESKTOP_PROGRAM="$<TARGET_FILE:Pressbridge>")
target_include_directories(${PB_TEST} PRIVATE ${PROJECT_SOURCE_DIR}/platform)
add_dependencies(${PB_TEST} Pressbridge)
# Qt and fontconfig keep caches for the life of the process.
set_property(TEST ${PB_TEST} APPEND PROPERTY ENVIRONMENT ASAN_OPTIONS=detect_leaks=0)
pb_with_help(${PB_TEST})
