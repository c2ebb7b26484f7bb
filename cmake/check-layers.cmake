# Fails when a source includes a header of a layer above its own: calls only
# go down (docs/architecture.md). Run as a test:
#   cmake -DROOT=<source tree> -P cmake/check-layers.cmake
# Names every offending file and line, then fails.
cmake_minimum_required(VERSION 3.25)
cmake_policy(SET CMP0007 NEW)

if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source tree> -P check-layers.cmake")
endif()
get_filename_component(ROOT "${ROOT}" ABSOLUTE)

# The layers, lowest first. A file may include its own layer and those below.
set(layers platform engine/storage engine/types engine/index engine/table engine/sql engine/session
           components finder)

# The index of the layer Path (relative to ROOT) belongs to, or -1.
function(layer_of Path OutVar)
  set(found -1)
  set(i 0)
  foreach(layer IN LISTS layers)
    string(LENGTH "${layer}/" n)
    string(SUBSTRING "${Path}" 0 ${n} head)
    if(head STREQUAL "${layer}/")
      set(found ${i})
    endif()
    math(EXPR i "${i} + 1")
  endforeach()
  set(${OutVar} ${found} PARENT_SCOPE)
endfunction()

set(sources)
foreach(layer IN LISTS layers)
  file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${ROOT}" "${ROOT}/${layer}/*.h"
       "${ROOT}/${layer}/*.cpp")
  list(APPEND sources ${found})
endforeach()
list(REMOVE_DUPLICATES sources)
list(SORT sources)
if(NOT sources)
  message(FATAL_ERROR "no sources of any layer under ${ROOT}")
endif()

set(failures 0)
foreach(file IN LISTS sources)
  layer_of("${file}" own)
  file(STRINGS "${ROOT}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" target "${line}")
    # A path relative to the including file counts where it points.
    get_filename_component(dir "${file}" DIRECTORY)
    if(EXISTS "${ROOT}/${dir}/${target}")
      get_filename_component(resolved "${ROOT}/${dir}/${target}" ABSOLUTE)
      file(RELATIVE_PATH target "${ROOT}" "${resolved}")
    endif()
    layer_of("${target}" theirs)
    if(theirs GREATER own)
      # The line number, found only for the lines that fail.
      file(READ "${ROOT}/${file}" text)
      string(FIND "${text}" "${line}" at)
      string(SUBSTRING "${text}" 0 ${at} before)
      string(REGEX MATCHALL "\n" breaks "${before}")
      list(LENGTH breaks lineNo)
      math(EXPR lineNo "${lineNo} + 1")
      list(GET layers ${own} ownName)
      list(GET layers ${theirs} theirName)
      message("${file}:${lineNo}: ${ownName}/ includes ${target} of ${theirName}/, a layer above it")
      math(EXPR failures "${failures} + 1")
    endif()
  endforeach()
endforeach()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} include(s) go up a layer")
endif()
list(LENGTH sources count)
message("layers: ${count} files, every include goes down or stays in its layer")
