pb_with_imaging_module(${PB_TEST})
# Prints on the CUPS test queues.
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK cups)
