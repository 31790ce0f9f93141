# Reads the real CUPS server's queues.
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK cups)
