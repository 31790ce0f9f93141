pb_with_program_modules(${PB_TEST})
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK cups)
# Its jobs go through the real CUPS queues and filters: minutes, not seconds.
set_property(TEST ${PB_TEST} PROPERTY TIMEOUT 600)
