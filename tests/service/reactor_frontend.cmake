# Listens on the service port and connects to the Avahi daemon.
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK port6631 avahi)
