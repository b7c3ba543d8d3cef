# Fails when a folder of src/ (or sim/) includes a header of a folder at its own level or above.
#
#   cmake -DSOURCE_DIR=<repo> "-DLEVELS=<level>|<level>|..." -P cmake/check_layers.cmake
#
# LEVELS lists the levels from the bottom up, each a comma-separated list of folders below src/
# ("sim" is the top folder sim/). A file belongs to the longest listed folder its path starts
# with, and so does an included header ("main/http/endpoint.h" is main/http's). A file may
# include headers of its own folder and of folders on lower levels; folders on one level are
# siblings and include none of each other's headers. Includes naming no listed folder (system
# headers, Boost) are not looked at. The order is VG_LEVELS in the top CMakeLists.txt.
cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR OR NOT LEVELS)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<repo> -DLEVELS=<a|b,c|...> -P check_layers.cmake")
endif()

# folder -> level index
string(REPLACE "|" ";" level_list "${LEVELS}")
set(folders "")
set(index 0)
foreach(level IN LISTS level_list)
  string(REPLACE "," ";" members "${level}")
  foreach(folder IN LISTS members)
    list(APPEND folders "${folder}")
    set(rank_${folder} ${index})
  endforeach()
  math(EXPR index "${index} + 1")
endforeach()

# The listed folder a path (relative to src/, or "sim/...") belongs to; "" when none.
function(folder_of path out)
  set(best "")
  foreach(folder IN LISTS folders)
    string(LENGTH "${folder}" n)
    string(SUBSTRING "${path}" 0 ${n} head)
    string(LENGTH "${path}" path_n)
    if(head STREQUAL folder AND path_n GREATER n)
      string(SUBSTRING "${path}" ${n} 1 next)
      string(LENGTH "${best}" best_n)
      if(next STREQUAL "/" AND n GREATER best_n)
        set(best "${folder}")
      endif()
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE src_files RELATIVE "${SOURCE_DIR}/src" "${SOURCE_DIR}/src/*.h" "${SOURCE_DIR}/src/*.cpp")
file(GLOB_RECURSE sim_files RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/sim/*.h" "${SOURCE_DIR}/sim/*.cpp")
set(files "")
foreach(f IN LISTS src_files)
  list(APPEND files "src|${f}")
endforeach()
foreach(f IN LISTS sim_files)
  list(APPEND files "root|${f}")
endforeach()

set(violations 0)
set(checked 0)
foreach(entry IN LISTS files)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 base)
  list(GET parts 1 rel)
  if(base STREQUAL "src")
    set(full "${SOURCE_DIR}/src/${rel}")
  else()
    set(full "${SOURCE_DIR}/${rel}")
  endif()
  folder_of("${rel}" own)
  if(own STREQUAL "")
    message(SEND_ERROR "${full}: in no listed folder; add its folder to VG_LEVELS")
    math(EXPR violations "${violations} + 1")
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  file(STRINGS "${full}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" header "${line}")
    folder_of("${header}" theirs)
    if(theirs STREQUAL "" OR theirs STREQUAL own)
      continue()
    endif()
    if(NOT rank_${theirs} LESS rank_${own})
      message(SEND_ERROR "${rel} (${own}) includes ${header} (${theirs}): "
                         "${own} may include only folders on levels below its own")
      math(EXPR violations "${violations} + 1")
    endif()
  endforeach()
endforeach()

if(violations GREATER 0)
  message(FATAL_ERROR "${violations} include(s) against the level order")
endif()
message(STATUS "layers: ${checked} files, every include points down")
