# Runs itself under xvfb-run -a (xcb); a test peer on port 6631.
set_property(TEST ${PB_TEST} APPEND PROPERTY RESOURCE_LOCK port6631)
target_compile_definitions(${PB_TEST} PRIVATE QT_NO_KEYWORDS)
target_include_directories(${PB_TEST} PRIVATE ${PROJECT_SOURCE_DIR}/platform)
# Qt, fontconfig and the X libraries keep caches for the life of the process.
set_property(TEST ${PB_TEST} APPEND PROPERTY ENVIRONMENT ASAN_OPTIONS=detect_leaks=0)
# The icon theme of a current desktop; the same pictures again at scale 2.
set_property(TEST ${PB_TEST} APPEND PROPERTY ENVIRONMENT XDG_CURRENT_DESKTOP=GNOME)
add_test(NAME ${PB_TEST}_scale2 COMMAND ${PB_TEST})
set_tests_properties(${PB_TEST}_scale2 PROPERTIES TIMEOUT 300 RESOURCE_LOCK port6631
  ENVIRONMENT "PB_SOURCE_DIR=${PROJECT_SOURCE_DIR};PB_BINARY_DIR=${PROJECT_BINARY_DIR};ASAN_OPTIONS=detect_leaks=0;XDG_CURRENT_DESKTOP=GNOME;QT_SCALE_FACTOR=2")
