# Against the real service on port 6631, sharing the CUPS test queues; makes
# a local account.
target_compile_definitions(${PB_TEST} PRIVATE PB_SERVICE_PROGRAM="$<TARGET_FILE:PressbridgeService>" QT_NO_KEYWORDS)
target_include_directories(${PB_TEST} PRIVATE ${PROJECT_SOURCE_DIR}/tests/service)
add_dependencies(${PB_TEST} PressbridgeService)
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK port6631 avahi cups accounts)
set_property(TEST ${PB_TEST} APPEND PROPERTY ENVIRONMENT QT_QPA_PLATFORM=offscreen)
set_property(TEST ${PB_TEST} PROPERTY TIMEOUT 300)
# Qt and fontconfig keep caches for the life of the process.
set_property(TEST ${PB_TEST} APPEND PROPERTY ENVIRONMENT ASAN_OPTIONS=detect_leaks=0)
# Its window keeps a phone's document: the spooler needs the image module beside it.
pb_with_program_modules(${PB_TEST})
