# Build helpers shared by every folder: one static library per source folder, platform files
# chosen by suffix, the same warnings everywhere.

set(VELMORA_WARNING_FLAGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wconversion -Wsign-conversion -Wnull-dereference
    -Wimplicit-fallthrough)

if(VELMORA_SANITIZE)
  add_compile_options(-fsanitize=${VELMORA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VELMORA_SANITIZE})
endif()

function(velmora_warnings target)
  target_compile_options(${target} PRIVATE ${VELMORA_WARNING_FLAGS})
  if(VELMORA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Drops the other platform's files from a source list.
function(velmora_platform_filter out_var)
  set(kept)
  foreach(src IN LISTS ARGN)
    if(WIN32 AND src MATCHES "_posix(_test)?\\.cpp$")
      continue()
    elseif(NOT WIN32 AND src MATCHES "_win32(_test)?\\.cpp$")
      continue()
    endif()
    list(APPEND kept ${src})
  endforeach()
  set(${out_var} ${kept} PARENT_SCOPE)
endfunction()

# velmora_library(name folder deps...): every .cpp below the folder (sub-folders included) forms
# one static library; headers are included as "<folder>/<header>" from src/ and libs/.
function(velmora_library name dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/entry/")
  velmora_platform_filter(sources ${sources})
  if(NOT sources)
    # A folder whose code has not landed yet still gives a target, so dependents link.
    set(sources ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/libs)
  target_link_libraries(${name} PUBLIC ${ARGN})
  velmora_warnings(${name})
endfunction()
