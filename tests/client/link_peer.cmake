# A test peer on port 6631 in the service's place.
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK port6631)
set_property(TEST ${PB_TEST} APPEND PROPERTY ENVIRONMENT QT_QPA_PLATFORM=offscreen)
target_compile_definitions(${PB_TEST} PRIVATE QT_NO_KEYWORDS)
# Qt and fontconfig keep caches for the life of the process.
set_property(TEST ${PB_TEST} APPEND PROPERTY ENVIRONMENT ASAN_OPTIONS=detect_leaks=0)
pb_with_program_modules(${PB_TEST})
