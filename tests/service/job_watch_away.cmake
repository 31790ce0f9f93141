# Stops the CUPS server for minutes and starts it again.
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK cups)
# Two and a quarter minutes away, and cupsd may take half a minute to stop.
set_property(TEST ${PB_TEST} PROPERTY TIMEOUT 420)
