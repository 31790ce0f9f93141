# Reads the journal's entries back as JSON.
pkg_check_modules(PB_JOURNAL_TEST_DEPS REQUIRED IMPORTED_TARGET jsoncpp)
target_link_libraries(${PB_TEST} PRIVATE PkgConfig::PB_JOURNAL_TEST_DEPS)
