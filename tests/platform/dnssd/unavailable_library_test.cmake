set_property(TEST ${PB_TEST} APPEND PROPERTY ENVIRONMENT PB_AVAHI_CLIENT_LIB=libpb-no-such-avahi-client.so.3)
