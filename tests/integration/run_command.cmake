# Runs scripts/run with this build's program against a cupsd of its own: the
# program listens on the service port and announces on the Avahi daemon.
target_compile_definitions(${PB_TEST} PRIVATE PB_SERVICE_PROGRAM="$<TARGET_FILE:PressbridgeService>")
add_dependencies(${PB_TEST} PressbridgeService)
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK port6631 avahi)
set_property(TEST ${PB_TEST} PROPERTY TIMEOUT 300)
