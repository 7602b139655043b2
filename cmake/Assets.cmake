# Page files compiled into an executable: every file under DIR is compressed with the `brotli` tool
# (quality 11, raw stream) and written into a generated source as a table for `read_asset`
# (src/platform/shell/assets.h), sorted by path. FUNCTION names the table's accessor.
#
#   quillark_embed_assets(NAME ui_assets_table DIR ${PROJECT_SOURCE_DIR}/ui FUNCTION ui_assets)
#
# EXTRA adds files from outside DIR as "<path in the table>=<file>" (a pinned third-party script that
# is installed, not copied into the repository); a missing one stops the configure step.
#
# DIR/bundles.json, when present, names files that the build joins from sources: each member maps a
# served name to its source files (paths under DIR), which are concatenated in that order, each ended
# by a line break (cmake/JoinFiles.cmake; tests/ui/served_files.mjs joins the same way). The sources
# and bundles.json itself are not served.
#
# SPLIT names a joined file that a node script turns into more served files:
#   SPLIT i18n-dict.js SPLIT_SCRIPT <script.mjs> SPLIT_FILES i18n-en.js i18n-ja.js ...
# runs `node <script> <joined file> <folder>`, which writes the SPLIT_FILES into the folder; they are
# served beside the joined file.
#
# A file added to or removed from DIR re-runs the configure step (CONFIGURE_DEPENDS), so does a changed
# bundles.json; a changed file is compressed again. An empty or missing folder gives an empty table.
find_program(QUILLARK_BROTLI brotli REQUIRED)

function(quillark_embed_assets)
  cmake_parse_arguments(A "" "NAME;DIR;FUNCTION;SPLIT;SPLIT_SCRIPT" "EXTRA;SPLIT_FILES" ${ARGN})
  set(files "")
  if(EXISTS "${A_DIR}")
    file(GLOB_RECURSE files LIST_DIRECTORIES false CONFIGURE_DEPENDS RELATIVE "${A_DIR}" "${A_DIR}/*")
  endif()
  foreach(rel IN LISTS files)
    set("source_of_${rel}" "${A_DIR}/${rel}")
  endforeach()
  set(work "${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}")
  if(EXISTS "${A_DIR}/bundles.json")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${A_DIR}/bundles.json")
    file(READ "${A_DIR}/bundles.json" manifest)
    list(REMOVE_ITEM files "bundles.json")
    string(JSON bundle_count LENGTH "${manifest}")
    math(EXPR last_bundle "${bundle_count} - 1")
    foreach(b RANGE ${last_bundle})
      string(JSON served MEMBER "${manifest}" ${b})
      string(JSON part_count LENGTH "${manifest}" "${served}")
      math(EXPR last_part "${part_count} - 1")
      set(parts "")
      foreach(p RANGE ${last_part})
        string(JSON rel GET "${manifest}" "${served}" ${p})
        if(NOT EXISTS "${A_DIR}/${rel}")
          message(FATAL_ERROR "${A_DIR}/bundles.json: ${served} joins ${rel}, which does not exist")
        endif()
        list(REMOVE_ITEM files "${rel}")
        list(APPEND parts "${A_DIR}/${rel}")
      endforeach()
      set(joined "${work}/joined/${served}")
      string(REPLACE ";" "|" parts_arg "${parts}")
      add_custom_command(OUTPUT "${joined}"
        COMMAND ${CMAKE_COMMAND} "-DOUT=${joined}" "-DFILES=${parts_arg}" -P "${PROJECT_SOURCE_DIR}/cmake/JoinFiles.cmake"
        DEPENDS ${parts} "${PROJECT_SOURCE_DIR}/cmake/JoinFiles.cmake" VERBATIM)
      list(APPEND files "${served}")
      set("source_of_${served}" "${joined}")
    endforeach()
  endif()
  if(A_SPLIT)
    find_program(QUILLARK_NODE node REQUIRED)
    set(split_outputs "")
    foreach(out IN LISTS A_SPLIT_FILES)
      list(APPEND split_outputs "${work}/split/${out}")
      list(APPEND files "${out}")
      set("source_of_${out}" "${work}/split/${out}")
    endforeach()
    add_custom_command(OUTPUT ${split_outputs}
      COMMAND ${QUILLARK_NODE} "${A_SPLIT_SCRIPT}" "${source_of_${A_SPLIT}}" "${work}/split"
      DEPENDS "${source_of_${A_SPLIT}}" "${A_SPLIT_SCRIPT}" VERBATIM)
  endif()
  foreach(extra IN LISTS A_EXTRA)
    string(REGEX MATCH "^([^=]+)=(.+)$" matched "${extra}")
    if(NOT matched OR NOT EXISTS "${CMAKE_MATCH_2}")
      message(FATAL_ERROR "embedded file ${extra} is missing: run scripts/install-deps")
    endif()
    list(APPEND files "${CMAKE_MATCH_1}")
    set("source_of_${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
  endforeach()
  list(SORT files)
  set(compressed "")
  foreach(rel IN LISTS files)
    set(out "${work}/br/${rel}.br")
    get_filename_component(out_dir "${out}" DIRECTORY)
    add_custom_command(OUTPUT "${out}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${out_dir}"
      COMMAND ${QUILLARK_BROTLI} -q 11 -f -o "${out}" "${source_of_${rel}}"
      DEPENDS "${source_of_${rel}}" VERBATIM)
    list(APPEND compressed "${out}")
  endforeach()
  set(source "${work}/${A_NAME}.cpp")
  string(REPLACE ";" "|" file_arg "${files}")
  add_custom_command(OUTPUT "${source}"
    COMMAND ${CMAKE_COMMAND} -DOUT=${source} -DFUNCTION=${A_FUNCTION} -DBR_DIR=${work}/br
            "-DFILES=${file_arg}" -P "${PROJECT_SOURCE_DIR}/cmake/EmbedAssets.cmake"
    DEPENDS ${compressed} "${PROJECT_SOURCE_DIR}/cmake/EmbedAssets.cmake" VERBATIM)
  add_library(${A_NAME} STATIC "${source}")
  target_link_libraries(${A_NAME} PUBLIC quillark_options shell_assets)
endfunction()
