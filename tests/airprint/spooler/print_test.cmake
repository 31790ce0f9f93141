pb_with_imaging_module(${PB_TEST})
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK cups)
# Its jobs go through the real CUPS queues and filters: minutes, not seconds.
set_property(TEST ${PB_TEST} PROPERTY TIMEOUT 600)
