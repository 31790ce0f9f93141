# Runs the real program, which listens on the service port, connects to the
# Avahi daemon and prints on the CUPS test queues; attackers take loopback
# addresses under accounts of their own; restarts the program once.
pkg_check_modules(PB_TLS_FLOOD_DEPS REQUIRED IMPORTED_TARGET cairo libpng libjpeg)
target_compile_definitions(${PB_TEST} PRIVATE PB_SERVICE_PROGRAM="$<TARGET_FILE:PressbridgeService>")
target_link_libraries(${PB_TEST} PRIVATE data PkgConfig::PB_TLS_FLOOD_DEPS)
target_include_directories(${PB_TEST} PRIVATE ${PROJECT_SOURCE_DIR}/platform)
add_dependencies(${PB_TEST} PressbridgeService)
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK port6631 avahi cups accounts)
set_property(TEST ${PB_TEST} PROPERTY TIMEOUT 300)
