pb_with_program_modules(${PB_TEST})
# Prints on the CUPS test queues.
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK cups)
