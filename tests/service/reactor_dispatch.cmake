# The service's own spooler prints on the test printers.
pb_with_imaging_module(${PB_TEST})
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK cups)
