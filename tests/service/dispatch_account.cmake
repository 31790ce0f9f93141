# The service's spool folder needs the spooler started, image module and all.
pb_with_imaging_module(${PB_TEST})
# Creates and deletes a local account.
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK accounts)
