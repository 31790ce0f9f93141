# Runs the real program, which listens on the service port, connects to the
# Avahi daemon and shares the CUPS queues; fills the CUPS server's
# subscriptions for a while, restarts the CUPS server and adds queues.
target_compile_definitions(${PB_TEST} PRIVATE PB_SERVICE_PROGRAM="$<TARGET_FILE:PressbridgeService>")
add_dependencies(${PB_TEST} PressbridgeService)
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK port6631 avahi cups)
set_property(TEST ${PB_TEST} PROPERTY TIMEOUT 300)
