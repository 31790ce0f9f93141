# Announces printers through the Avahi daemon.
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK avahi)
