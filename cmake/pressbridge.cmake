# Shared build helpers.

# pb_library(NAME [LIBS ...] [DIRS ...] [EXCLUDE ...]): a static library of
# every .cpp/.c in the current folder (and subfolders given with DIRS), less
# the files named in EXCLUDE.
function(pb_library name)
  cmake_parse_arguments(A "" "" "LIBS;DIRS;EXCLUDE" ${ARGN})
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(d ${A_DIRS})
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.c)
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${globs})
  foreach(f ${A_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC ${A_LIBS})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${A_LIBS})
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
  endif()
endfunction()

# pb_test_dir([LIBS ...]): one GoogleTest program per .cpp in the current
# folder, registered with CTest. A file <stem>.cmake beside a test adds
# properties; it sees the test's name in PB_TEST.
function(pb_test_dir)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix "${rel}")
  foreach(src ${srcs})
    get_filename_component(stem ${src} NAME_WE)
    set(PB_TEST test_${prefix}_${stem})
    add_executable(${PB_TEST} ${src})
    target_link_libraries(${PB_TEST} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${PB_TEST} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    add_test(NAME ${PB_TEST} COMMAND ${PB_TEST})
    set_tests_properties(${PB_TEST} PROPERTIES TIMEOUT 300
      ENVIRONMENT "PB_SOURCE_DIR=${PROJECT_SOURCE_DIR};PB_BINARY_DIR=${PROJECT_BINARY_DIR}")
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${stem}.cmake)
      include(${CMAKE_CURRENT_SOURCE_DIR}/${stem}.cmake)
    endif()
  endforeach()
endfunction()

# pb_bench_dir([LIBS ...]): one Google Benchmark program per .cpp in the
# current folder. Built by the test command, never run as a timed test.
function(pb_bench_dir)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  get_filename_component(area ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  foreach(src ${srcs})
    get_filename_component(stem ${src} NAME_WE)
    add_executable(bench_${area}_${stem} ${src})
    target_link_libraries(bench_${area}_${stem} PRIVATE ${A_LIBS} benchmark::benchmark benchmark::benchmark_main)
    target_include_directories(bench_${area}_${stem} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  endforeach()
endfunction()

# pb_install_program(TARGET LINKDIR): installs the program TARGET into the
# program folder and a relative link to it into LINKDIR (under the prefix).
# The program finds its folder through /proc/self/exe, which the link does
# not change.
function(pb_install_program target linkdir)
  install(TARGETS ${target} RUNTIME DESTINATION ${PB_INSTALL_PROGRAMDIR})
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  if(IS_ABSOLUTE "${PB_INSTALL_PROGRAMDIR}")
    set(to "${PB_INSTALL_PROGRAMDIR}/${name}")
  else()
    file(RELATIVE_PATH to "/p/${linkdir}" "/p/${PB_INSTALL_PROGRAMDIR}/${name}")
  endif()
  install(CODE "
    set(pb_link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${linkdir}/${name}\")
    message(STATUS \"Installing: \${pb_link} -> ${to}\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${linkdir}\")
    file(CREATE_LINK \"${to}\" \"\${pb_link}\" SYMBOLIC)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${pb_link}\")")
endfunction()
