# Prints on the test printers and changes a queue of its own.
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK cups)
