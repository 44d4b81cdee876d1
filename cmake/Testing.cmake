option(LM_BUILD_TESTS "Build the test suite" ON)
if(NOT LM_BUILD_TESTS)
  return()
endif()
enable_testing()
lm_find_package(GTest libgtest-dev)

set(LM_TEST_SCRATCH ${CMAKE_BINARY_DIR}/test-scratch)
# The OpenCL driver's compiled-kernel cache is shared by all tests of a build (the driver keys
# it by source and options and writes it atomically). Sanitizer builds point it at the release
# build's cache, so kernels compiled once are not compiled again.
set(LM_POCL_CACHE ${LM_TEST_SCRATCH}/pocl CACHE PATH "OpenCL driver cache used by the tests")
file(MAKE_DIRECTORY ${LM_POCL_CACHE})

# lm_test_environment(VAR SCRATCH): the environment of a test that runs the product: its own
# settings files, caches, temp folder and home, so that no test touches the user's session
# (settings, kernel cache and log, GTK's recent files) or another test's state.
function(lm_test_environment var scratch)
  file(MAKE_DIRECTORY ${scratch}/tmp ${scratch}/home ${scratch}/data ${scratch}/config)
  set(${var} "TMPDIR=${scratch}/tmp;HOME=${scratch}/home;XDG_CACHE_HOME=${scratch}/cache;XDG_DATA_HOME=${scratch}/data;XDG_CONFIG_HOME=${scratch}/config;POCL_CACHE_DIR=${LM_POCL_CACHE};LUMADERMIX_SETTINGS=${scratch}/Lumadermix.plist;LUMADERMIX_USER_DEFAULTS=${scratch}/defaults.plist;LM_SOURCE_DIR=${CMAKE_SOURCE_DIR};LM_BUILD_DIR=${CMAKE_BINARY_DIR}" PARENT_SCOPE)
endfunction()

# lm_add_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [ENV VAR=value ...] [LABELS l1 l2])
function(lm_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  lm_test_environment(environment ${LM_TEST_SCRATCH}/${name})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" ENVIRONMENT "${environment};${T_ENV}")
endfunction()
