# Runs the real program in a network namespace of its own, which connects
# to the Avahi daemon and shares the CUPS test queues; makes a local
# account, and ten device namespaces on a bridge that it removes at the end.
target_compile_definitions(${PB_TEST} PRIVATE PB_SERVICE_PROGRAM="$<TARGET_FILE:PressbridgeService>")
target_link_libraries(${PB_TEST} PRIVATE data cups)
add_dependencies(${PB_TEST} PressbridgeService)
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK port6631 avahi cups accounts)
set_property(TEST ${PB_TEST} PROPERTY TIMEOUT 600)
