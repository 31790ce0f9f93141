# The details page in the window on Qt's offscreen platform; a test peer on port 6631.
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK port6631)
set_property(TEST ${PB_TEST} APPEND PROPERTY ENVIRONMENT QT_QPA_PLATFORM=offscreen)
target_compile_definitions(${PB_TEST} PRIVATE QT_NO_KEYWORDS)
target_include_directories(${PB_TEST} PRIVATE ${PROJECT_SOURCE_DIR}/platform)
# Qt and fontconfig keep caches for the life of the process.
set_property(TEST ${PB_TEST} APPEND PROPERTY ENVIRONMENT ASAN_OPTIONS=detect_leaks=0)
