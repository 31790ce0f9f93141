# Adds queues of its own to the real CUPS server and removes them again.
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK cups)
