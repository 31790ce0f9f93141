# The service's own spooler prints on the test printers.
pb_with_program_modules(${PB_TEST})
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK cups)
# Damaged documents are made with the spooler tests' fixtures.
pkg_check_modules(PB_DISPATCH_DEPS REQUIRED IMPORTED_TARGET cairo libpng libjpeg)
target_link_libraries(${PB_TEST} PRIVATE PkgConfig::PB_DISPATCH_DEPS)
