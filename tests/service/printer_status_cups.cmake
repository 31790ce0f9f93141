# Adds queues of its own to the real CUPS server, prints to them and removes them again.
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK cups)
