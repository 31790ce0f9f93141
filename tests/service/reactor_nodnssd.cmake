# Listens on the service port.
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK port6631)
