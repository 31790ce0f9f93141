# Stops the CUPS server for minutes and starts it again.
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK cups)
