# The one-way layer check: every #include "..." under src/ and sqlparse/ must name a
# file in the same layer or a lower one. The layers are the numbered rows of the
# README's layout table (a higher number sits above); a path belongs to the row
# with its longest matching prefix, and a source folder in no row is an error, so
# a new folder has to be placed before it builds.
#
# Configure time: include() it with QV_LAYER_ROOT set. Standalone (the CTest test):
#   cmake -DQV_LAYER_ROOT=<source dir> -P cmake/CheckLayers.cmake

if(NOT QV_LAYER_ROOT)
  message(FATAL_ERROR "CheckLayers: QV_LAYER_ROOT is not set")
endif()

function(qv_layer_of path out)
  set(best "")
  set(best_len 0)
  foreach(entry IN LISTS QV_LAYER_TABLE)
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 prefix)
    list(GET pair 1 layer)
    string(LENGTH "${prefix}" len)
    if(path STREQUAL prefix OR path MATCHES "^${prefix}/")
      if(len GREATER best_len)
        set(best ${layer})
        set(best_len ${len})
      endif()
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# Rows look like: | 7 | `src/support/json`, `src/other` | what it holds |
file(STRINGS ${QV_LAYER_ROOT}/README.md readme_rows REGEX "^\\| *[0-9]+ *\\|")
set(QV_LAYER_TABLE)
foreach(row IN LISTS readme_rows)
  string(REGEX MATCH "^\\| *([0-9]+) *\\|([^|]*)\\|" _ "${row}")
  set(layer ${CMAKE_MATCH_1})
  string(REGEX MATCHALL "`[^`]+`" paths "${CMAKE_MATCH_2}")
  foreach(p IN LISTS paths)
    string(REGEX REPLACE "^`(.*)/?`$" "\\1" p "${p}")
    string(REGEX REPLACE "/$" "" p "${p}")
    list(APPEND QV_LAYER_TABLE "${p}=${layer}")
  endforeach()
endforeach()
if(NOT QV_LAYER_TABLE)
  message(FATAL_ERROR "CheckLayers: no numbered layer rows in ${QV_LAYER_ROOT}/README.md")
endif()

file(GLOB_RECURSE layer_files RELATIVE ${QV_LAYER_ROOT}
  ${QV_LAYER_ROOT}/src/*.h ${QV_LAYER_ROOT}/src/*.hpp ${QV_LAYER_ROOT}/src/*.cpp
  ${QV_LAYER_ROOT}/src/*.c ${QV_LAYER_ROOT}/src/*.inc
  ${QV_LAYER_ROOT}/sqlparse/*.h ${QV_LAYER_ROOT}/sqlparse/*.hpp ${QV_LAYER_ROOT}/sqlparse/*.cpp)

set(violations)
foreach(file IN LISTS layer_files)
  qv_layer_of("${file}" from_layer)
  if(from_layer STREQUAL "")
    list(APPEND violations "${file}: its folder has no layer in the README's layout table")
    continue()
  endif()
  get_filename_component(dir "${file}" DIRECTORY)
  file(STRINGS ${QV_LAYER_ROOT}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    string(REGEX MATCH "\"([^\"]+)\"" _ "${line}")
    set(name "${CMAKE_MATCH_1}")
    # The compiler's order for quoted names: beside the file, then the include roots.
    set(target "")
    foreach(root IN ITEMS "${dir}" src sqlparse/include tests)
      if(EXISTS ${QV_LAYER_ROOT}/${root}/${name} AND NOT IS_DIRECTORY ${QV_LAYER_ROOT}/${root}/${name})
        file(REAL_PATH ${QV_LAYER_ROOT}/${root}/${name} abs)
        file(RELATIVE_PATH target ${QV_LAYER_ROOT} ${abs})
        break()
      endif()
    endforeach()
    if(target STREQUAL "")
      continue()  # generated or system header
    endif()
    qv_layer_of("${target}" to_layer)
    if(to_layer STREQUAL "")
      continue()  # test fixtures and other files outside the layers
    endif()
    if(to_layer GREATER from_layer)
      list(APPEND violations "${file} (layer ${from_layer}) includes ${target} (layer ${to_layer})")
    endif()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "Upward includes (the order is the README's layout table):\n  ${text}")
endif()
