set_property(TEST ${PB_TEST} APPEND PROPERTY ENVIRONMENT DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/pb-no-system-bus)
