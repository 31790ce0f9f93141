# Runs the real program on the service port with the CUPS test queues, asks
# it with ipptool, libcups and `driverless`, and changes rows through the link.
target_compile_definitions(${PB_TEST} PRIVATE PB_SERVICE_PROGRAM="$<TARGET_FILE:PressbridgeService>")
target_link_libraries(${PB_TEST} PRIVATE data cups)
add_dependencies(${PB_TEST} PressbridgeService)
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK port6631 avahi cups accounts)
set_property(TEST ${PB_TEST} PROPERTY TIMEOUT 300)
