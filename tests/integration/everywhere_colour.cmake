# Runs the real program, which listens on the service port and prints on the
# CUPS test queues; makes a driverless CUPS queue of its own on one of the
# program's printers, prints on it, and renders what the printer kept.
target_compile_definitions(${PB_TEST} PRIVATE PB_SERVICE_PROGRAM="$<TARGET_FILE:PressbridgeService>")
add_dependencies(${PB_TEST} PressbridgeService)
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK port6631 avahi cups)
set_property(TEST ${PB_TEST} PROPERTY TIMEOUT 300)
