# Runs the real program; its service manager is a stand-in of the test's.
target_compile_definitions(${PB_TEST} PRIVATE PB_SERVICE_PROGRAM="$<TARGET_FILE:PressbridgeService>")
add_dependencies(${PB_TEST} PressbridgeService)
