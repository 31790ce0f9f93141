# The service's spool folder needs the spooler started, image module and all.
pb_with_program_modules(${PB_TEST})
# Creates and deletes a local account.
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK accounts)
