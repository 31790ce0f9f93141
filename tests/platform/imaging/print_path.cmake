# Prints on the test queues; the module takes the device context's calls
# from this program.
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK cups)
pb_with_program_modules(${PB_TEST})
target_compile_definitions(${PB_TEST} PRIVATE PB_IMAGING_MODULE="$<TARGET_FILE:quickpdf>")
target_include_directories(${PB_TEST} PRIVATE ${PROJECT_SOURCE_DIR}/platform)
