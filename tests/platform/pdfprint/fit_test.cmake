set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK cups)
pb_with_program_modules(${PB_TEST})
