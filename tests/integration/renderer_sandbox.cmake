# Runs the real program, which listens on the service port, connects to the
# Avahi daemon and prints on the CUPS test queues, with a stand-in renderer
# (built here) that tries every way out of its sandbox; mounts a small disk.
add_executable(pb_stand_in_renderer ${CMAKE_CURRENT_SOURCE_DIR}/stand_in/stand_in_renderer.cpp)
target_compile_definitions(${PB_TEST} PRIVATE PB_SERVICE_PROGRAM="$<TARGET_FILE:PressbridgeService>"
  PB_STAND_IN="$<TARGET_FILE:pb_stand_in_renderer>")
target_link_libraries(${PB_TEST} PRIVATE data cups acl)
target_include_directories(${PB_TEST} PRIVATE ${PROJECT_SOURCE_DIR}/platform)
add_dependencies(${PB_TEST} PressbridgeService pb_stand_in_renderer)
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK port6631 avahi cups accounts)
set_property(TEST ${PB_TEST} PROPERTY TIMEOUT 600)
