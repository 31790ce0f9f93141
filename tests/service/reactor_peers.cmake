# Creates and deletes local accounts.
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK accounts)
