# No DNS-SD library: the printers here are never announced. The spooler,
# which Cancel-Job starts, loads the image module.
set_property(TEST ${PB_TEST} APPEND PROPERTY ENVIRONMENT "PB_AVAHI_CLIENT_LIB=libpressbridge-missing.so")
pb_with_program_modules(${PB_TEST})
