# Include folders. Every folder of src/ has its own include root in the build tree,
# <build>/include/<folder, "/" as "_">/<folder path>/, which holds a link to each header of that folder
# and nothing else. Every module of the folder adds that root to its PUBLIC include folders, so a
# target sees a folder's headers exactly when it links a module of the folder (directly or through
# PUBLIC dependencies): an #include of another folder's header names a link dependency that CMake
# knows, and CMake's graph is the real one. The includes keep their form ("util/text.h").
#
# The headers are linked one by one rather than the folder as a whole, so that a nested folder with
# modules of its own (platform/shell inside platform) is not seen through its parent's root. A header
# added to or removed from a folder re-runs the configure step (CONFIGURE_DEPENDS).
#
#   quillark_include_root(root)   sets root to the current folder's include root, made on first use
function(quillark_include_root out)
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}")
  if(folder STREQUAL "" OR folder MATCHES "^\\.\\.")
    message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR} is no folder of src/: it has no include root")
  endif()
  string(REPLACE "/" "_" key "${folder}")
  set(root "${PROJECT_BINARY_DIR}/include/${key}")
  get_property(made GLOBAL PROPERTY QUILLARK_INCLUDE_ROOT_${key} SET)
  if(NOT made)
    set_property(GLOBAL PROPERTY QUILLARK_INCLUDE_ROOT_${key} TRUE)
    file(GLOB headers CONFIGURE_DEPENDS RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
    # Links of headers that are gone go too; other files there (a generated header) stay.
    file(GLOB present RELATIVE "${root}/${folder}" "${root}/${folder}/*")
    foreach(name IN LISTS present)
      if(IS_SYMLINK "${root}/${folder}/${name}" AND NOT name IN_LIST headers)
        file(REMOVE "${root}/${folder}/${name}")
      endif()
    endforeach()
    file(MAKE_DIRECTORY "${root}/${folder}")
    foreach(header IN LISTS headers)
      file(CREATE_LINK "${CMAKE_CURRENT_SOURCE_DIR}/${header}" "${root}/${folder}/${header}" SYMBOLIC)
    endforeach()
  endif()
  set(${out} "${root}" PARENT_SCOPE)
endfunction()

# Gives a target of a src/ folder that folder's include root (PUBLIC; INTERFACE for an INTERFACE
# library). quillark_module does it for every module; targets made otherwise call it themselves.
function(quillark_folder_includes target)
  quillark_include_root(root)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE "${root}")
  else()
    target_include_directories(${target} PUBLIC "${root}")
  endif()
endfunction()

# Precompiled headers, in the sanitized test build (QUILLARK_PCH). Most of a source's compile
# time there goes into the headers every source reads: the standard library, fmt, nlohmann's JSON
# (through util/json.h) and, in the tests, GoogleTest. They are compiled once into two precompiled
# headers, one that every module reuses and one that every test program reuses: GCC and clang take one
# only with the flags it was made with, and a module is position-independent code (-fPIC) where a test
# program is a position-independent executable (-fPIE). So that all agree on fmt's definitions, every
# target links fmt then. A source still names the headers it reads; the optimised build has no
# precompiled headers, so a missing #include fails to compile there. ccache keeps them (CMakeLists.txt).
#
#   quillark_precompiled_headers(target MODULE|TEST)   the target reuses the precompiled header of its kind
set(QUILLARK_PCH_MODULE_HEADERS
    <algorithm> <array> <atomic> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex>
    <optional> <string> <string_view> <system_error> <utility> <vector> <fmt/format.h> <nlohmann/json.hpp>
    <tl/expected.hpp>)
set(QUILLARK_PCH_TEST_HEADERS ${QUILLARK_PCH_MODULE_HEADERS}
    <fstream> <thread> <gtest/gtest.h> <gmock/gmock.h>)
function(quillark_precompiled_headers target kind)
  if(NOT QUILLARK_PCH)
    return()
  endif()
  string(TOLOWER "quillark_pch_${kind}" holder)
  if(NOT TARGET ${holder})
    # The holder is a target of the same kind, built from an empty source, only to make the header.
    set(source "${PROJECT_BINARY_DIR}/${holder}.cpp")
    file(CONFIGURE OUTPUT "${source}" CONTENT "int main() { return 0; }\n")
    if(kind STREQUAL "TEST")
      add_executable(${holder} "${source}")
      target_link_libraries(${holder} PRIVATE quillark_options nlohmann_json::nlohmann_json tl::expected
        GTest::gtest GTest::gmock)
      target_compile_definitions(${holder} PRIVATE ${QUILLARK_TEST_DEFINITIONS})
      target_precompile_headers(${holder} PRIVATE ${QUILLARK_PCH_TEST_HEADERS})
    else()
      # An object library: the same code kind as a module, without a shared library's export definition.
      add_library(${holder} OBJECT "${source}")
      target_link_libraries(${holder} PRIVATE quillark_options nlohmann_json::nlohmann_json tl::expected)
      target_precompile_headers(${holder} PRIVATE ${QUILLARK_PCH_MODULE_HEADERS})
    endif()
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      # clang stamps a precompiled header with its time and then refuses one that ccache restored.
      target_compile_options(${holder} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
    endif()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${holder})
endfunction()

# Every area of src/ is a module: one library with its own dependencies, so a module and its tests
# build without the rest. It is static, but shared in the sanitized test build (QUILLARK_MODULE_KIND).
# `quillark_core` links them all (see src/CMakeLists.txt). A module without SOURCES is an INTERFACE
# library: it owns headers that need no source (and their DEPS).
#
#   quillark_module(NAME util_text SOURCES util/text.cpp DEPS fmt::fmt)
function(quillark_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(M_SOURCES)
    add_library(${M_NAME} ${QUILLARK_MODULE_KIND} ${M_SOURCES})
    target_link_libraries(${M_NAME} PUBLIC quillark_options ${M_DEPS})
    quillark_precompiled_headers(${M_NAME} MODULE)
  else()
    add_library(${M_NAME} INTERFACE)
    target_link_libraries(${M_NAME} INTERFACE quillark_options ${M_DEPS})
  endif()
  quillark_folder_includes(${M_NAME})
  set_property(GLOBAL APPEND PROPERTY QUILLARK_MODULES ${M_NAME})
endfunction()

# One GoogleTest executable per test folder, registered with CTest test by test. PEERS labels its
# tests "peers": they run real servers, child processes or the window, and only they get a second run
# when the first fails under load (scripts/test). A test linking one of the peer helpers (the test-host
# client, the llama peer, the X session) is labelled "peers" without asking.
#
# LOCK names a resource its tests hold one at a time against every other test naming it (such as the
# image engine's first port, which two engines started at once would both pick).
#
# SEPARATE keeps its sources out of one another's unity batch (QUILLARK_UNITY): for a program whose
# sources each define helpers or constants of the same name in their anonymous namespaces.
#
#   quillark_test(NAME test_util SOURCES util/text_test.cpp DEPS util_text)
#   quillark_test(NAME test_hf_host PEERS SOURCES hf/host_test.cpp DEPS ...)
set(QUILLARK_TEST_DEFINITIONS QUILLARK_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}" QUILLARK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
function(quillark_test)
  cmake_parse_arguments(T "PEERS;SEPARATE" "NAME;LOCK" "SOURCES;DEPS" ${ARGN})
  set(properties "")
  foreach(peer_helper test_testhost_client test_llama_peer test_x_session)
    if(peer_helper IN_LIST T_DEPS)
      set(T_PEERS TRUE)
    endif()
  endforeach()
  if(T_PEERS)
    list(APPEND properties LABELS peers)
  endif()
  if(T_LOCK)
    list(APPEND properties RESOURCE_LOCK ${T_LOCK})
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  if(T_SEPARATE)
    set_target_properties(${T_NAME} PROPERTIES UNITY_BUILD OFF)
  endif()
  target_link_libraries(${T_NAME} PRIVATE quillark_options ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${T_NAME} PRIVATE ${QUILLARK_TEST_DEFINITIONS})
  quillark_precompiled_headers(${T_NAME} TEST)
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 ${properties})
endfunction()
