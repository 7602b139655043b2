# Every area of src/ is a module: one static library with its own dependencies, so a module and its
# tests build without the rest. `quillark_core` links them all (see src/CMakeLists.txt).
#
#   quillark_module(NAME util_text SOURCES util/text.cpp DEPS fmt::fmt)
function(quillark_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${M_NAME} STATIC ${M_SOURCES})
  target_link_libraries(${M_NAME} PUBLIC quillark_options ${M_DEPS})
  set_property(GLOBAL APPEND PROPERTY QUILLARK_MODULES ${M_NAME})
endfunction()

# One GoogleTest executable per test folder, registered with CTest test by test. PEERS labels its
# tests "peers": they run real servers, child processes or the window, and only they get a second run
# when the first fails under load (scripts/test).
#
# LOCK names a resource its tests hold one at a time against every other test naming it (such as the
# image engine's first port, which two engines started at once would both pick).
#
#   quillark_test(NAME test_util SOURCES util/text_test.cpp DEPS util_text)
#   quillark_test(NAME test_hf_host PEERS SOURCES hf/host_test.cpp DEPS ...)
function(quillark_test)
  cmake_parse_arguments(T "PEERS" "NAME;LOCK" "SOURCES;DEPS" ${ARGN})
  set(properties "")
  if(T_PEERS)
    list(APPEND properties LABELS peers)
  endif()
  if(T_LOCK)
    list(APPEND properties RESOURCE_LOCK ${T_LOCK})
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE quillark_options ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${T_NAME} PRIVATE
    QUILLARK_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}" QUILLARK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 ${properties})
endfunction()
