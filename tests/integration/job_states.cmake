# Runs the real program, which listens on the service port, connects to the
# Avahi daemon and prints on the CUPS test queues; adds and removes CUPS
# queues of its own on the test backend.
target_compile_definitions(${PB_TEST} PRIVATE PB_SERVICE_PROGRAM="$<TARGET_FILE:PressbridgeService>")
target_link_libraries(${PB_TEST} PRIVATE data)
add_dependencies(${PB_TEST} PressbridgeService)
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK port6631 avahi cups accounts)
set_property(TEST ${PB_TEST} PROPERTY TIMEOUT 600)
