# The kernel's reply is read through the layer's internal header.
target_include_directories(${PB_TEST} PRIVATE ${PROJECT_SOURCE_DIR}/platform)
