# Runs the real program, which listens on the service port, connects to the
# Avahi daemon and shares the CUPS queues, beside a cups-browsed of its own
# that makes (and removes) queues of the printers it finds; prints on them.
target_compile_definitions(${PB_TEST} PRIVATE PB_SERVICE_PROGRAM="$<TARGET_FILE:PressbridgeService>")
add_dependencies(${PB_TEST} PressbridgeService)
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK port6631 avahi cups)
set_property(TEST ${PB_TEST} PROPERTY TIMEOUT 240)
