# Read by scripts/test-engine after each project() of the llama.cpp build (CMAKE_PROJECT_INCLUDE). Most
# of that build is the model graphs: about 200 small sources (the llama library's src/models and the
# multimodal library's tools/mtmd/models) that each begin by reading their folder's models.h, which
# costs more than their own code. Once the whole tree is read, that header is precompiled for them;
# the libraries' other sources are compiled as they are. The source itself is not changed.
get_property(_quillark_models_pch GLOBAL PROPERTY QUILLARK_MODELS_PCH SET)
if(NOT _quillark_models_pch)
  set_property(GLOBAL PROPERTY QUILLARK_MODELS_PCH TRUE)

  function(quillark_models_pch target)
    if(NOT TARGET ${target})
      return()
    endif()
    get_target_property(folder ${target} SOURCE_DIR)
    if(NOT EXISTS "${folder}/models/models.h")
      return()
    endif()
    get_target_property(sources ${target} SOURCES)
    set(others "")
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${folder}")
      if(NOT source MATCHES "/models/[^/]*\\.cpp$")
        list(APPEND others "${source}")
      endif()
    endforeach()
    set_source_files_properties(${others} DIRECTORY "${folder}" PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    target_precompile_headers(${target} PRIVATE "${folder}/models/models.h")
  endfunction()

  function(quillark_models_pch_all)
    quillark_models_pch(llama)
    quillark_models_pch(mtmd)
  endfunction()
  cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL quillark_models_pch_all)
endif()
