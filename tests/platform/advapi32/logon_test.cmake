# Creates and deletes a local account.
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK accounts)
