# No DNS-SD library: the printers here are never announced.
set_property(TEST ${PB_TEST} APPEND PROPERTY ENVIRONMENT "PB_AVAHI_CLIENT_LIB=libpressbridge-missing.so")
