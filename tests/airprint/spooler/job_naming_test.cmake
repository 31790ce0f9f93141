pb_with_program_modules(${PB_TEST})
# Prints on the stopped test queue.
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK cups)
# The naming calls of the print objects through the test's wrappers, which
# fail one call on demand (the layer's C++ names of GetJobW and SetJobW).
target_link_options(${PB_TEST} PRIVATE "LINKER:--wrap=_Z7GetJobWPvjjPhjPj" "LINKER:--wrap=_Z7SetJobWPvjjPhj")
