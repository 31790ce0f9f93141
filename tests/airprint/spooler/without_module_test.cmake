# A folder of its own, where only the renderer is, without the image module.
set_target_properties(${PB_TEST} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/without-module)
add_custom_target(${PB_TEST}_beside
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/without-module
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:PressbridgeRenderer> ${CMAKE_CURRENT_BINARY_DIR}/without-module/
  VERBATIM)
add_dependencies(${PB_TEST}_beside PressbridgeRenderer)
add_dependencies(${PB_TEST} ${PB_TEST}_beside)
