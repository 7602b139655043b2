# Build settings scripts/test-engine adds to an engine's own CMake project, without touching its
# source: loaded through CMAKE_PROJECT_INCLUDE, it runs once the whole project is read.
#
#   QUILLARK_ENGINE_COLD_TARGETS  targets compiled with QUILLARK_ENGINE_COLD_FLAGS after the build
#                                 type's own flags (so an -O given here wins)
#   QUILLARK_ENGINE_COLD_FLAGS    e.g. -O1
#   QUILLARK_ENGINE_SHARED_HEADERS  <target>:<header> pairs; the sources in the header's folder that
#                                 include it first are compiled against it once precompiled
#
# The engines' arithmetic is in ggml, which keeps the build type's optimisation. The cold targets
# (model loading and graph building, the servers, HTTP, JSON, chat templates) run a few times per
# request; at a lower optimisation they build in about half the CPU time. The per-architecture model
# files are each a page of code behind one large header: precompiled once, it is no longer parsed
# for each of them, and the objects are the same.
include_guard(GLOBAL)

function(quillark_engine_cold_targets)
  foreach(target IN LISTS QUILLARK_ENGINE_COLD_TARGETS)
    if(NOT TARGET "${target}")
      message(FATAL_ERROR "test-engine: the project has no target '${target}'")
    endif()
    target_compile_options("${target}" PRIVATE ${QUILLARK_ENGINE_COLD_FLAGS})
  endforeach()
endfunction()

# The sources of `target` in the folder of `header` whose first include is that header (its first
# line of code) take it precompiled; every other source of the target is built as before.
function(quillark_engine_shared_header target header)
  if(NOT TARGET "${target}")
    message(FATAL_ERROR "test-engine: the project has no target '${target}'")
  endif()
  get_target_property(source_dir "${target}" SOURCE_DIR)
  get_filename_component(header "${header}" ABSOLUTE BASE_DIR "${source_dir}")
  if(NOT EXISTS "${header}")
    message(FATAL_ERROR "test-engine: no header ${header}")
  endif()
  get_filename_component(header_dir "${header}" DIRECTORY)
  get_filename_component(header_name "${header}" NAME)
  get_target_property(sources "${target}" SOURCES)
  set(users "")
  set(others "")
  foreach(source IN LISTS sources)
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${source_dir}")
    get_filename_component(dir "${path}" DIRECTORY)
    set(first "")
    if(dir STREQUAL header_dir AND path MATCHES "\\.cpp$")
      file(STRINGS "${path}" first REGEX "^[ \t]*#" LIMIT_COUNT 1)
    endif()
    if(first MATCHES "^[ \t]*#[ \t]*include[ \t]*\"${header_name}\"")
      list(APPEND users "${path}")
    else()
      # absolute: a relative name would be read against this (the top) folder
      list(APPEND others "${path}")
    endif()
  endforeach()
  if(NOT users)
    message(FATAL_ERROR "test-engine: no source of '${target}' includes ${header} first")
  endif()
  target_precompile_headers("${target}" PRIVATE "${header}")
  set_source_files_properties(${others} TARGET_DIRECTORY "${target}"
    PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  list(LENGTH users count)
  message(STATUS "test-engine: ${count} sources of ${target} share ${header_name} precompiled")
endfunction()

function(quillark_engine_settings)
  quillark_engine_cold_targets()
  foreach(pair IN LISTS QUILLARK_ENGINE_SHARED_HEADERS)
    string(FIND "${pair}" ":" colon)
    string(SUBSTRING "${pair}" 0 ${colon} target)
    math(EXPR rest "${colon} + 1")
    string(SUBSTRING "${pair}" ${rest} -1 header)
    quillark_engine_shared_header("${target}" "${header}")
  endforeach()
endfunction()

cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL quillark_engine_settings)
