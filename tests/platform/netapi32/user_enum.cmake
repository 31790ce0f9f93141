# Creates and deletes local accounts.
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK accounts)
target_include_directories(${PB_TEST} PRIVATE ${PROJECT_SOURCE_DIR}/platform)
