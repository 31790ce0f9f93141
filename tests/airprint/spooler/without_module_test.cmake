# A folder of its own, where the image module is not.
set_target_properties(${PB_TEST} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/without-module)
