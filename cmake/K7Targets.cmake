# One wrapper per kind of target. Sources are taken from the folder itself, so adding a file
# needs no CMake edit; a folder may add a CMakeLists.txt of its own (k7_folder_hook) for extras.

set(K7_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

# Filters a dependency list down to what exists (a library folder without sources, or a tool
# library not built yet, is no target).
function(k7_existing_deps out)
  set(result)
  foreach(d IN LISTS ARGN)
    if(TARGET ${d} OR NOT d MATCHES "^[a-z0-9_]+$")
      list(APPEND result ${d})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# k7_library(<folder> DEPS ...): static library k7_<folder> from src/<folder>/*.cpp,
# with the alias <folder>. Include paths are rooted at src/ ("core/Settings.h").
function(k7_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "k7_library: unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  set(dir ${PROJECT_SOURCE_DIR}/src/${name})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c ${dir}/*.h)
  if(NOT srcs)
    return()
  endif()
  k7_existing_deps(deps ${ARG_DEPS})
  add_library(k7_${name} STATIC ${srcs})
  add_library(${name} ALIAS k7_${name})
  target_include_directories(k7_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(k7_${name} PRIVATE ${K7_WARNINGS})
  target_compile_definitions(k7_${name} PUBLIC QT_NO_KEYWORDS
    K7TOOL_VERSION_TEXT="${PROJECT_VERSION}"
    K7TOOL_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
    K7TOOL_VERSION_MINOR=${PROJECT_VERSION_MINOR}
    K7TOOL_VERSION_PATCH=${PROJECT_VERSION_PATCH})
  target_link_libraries(k7_${name} PUBLIC ${deps})
  if(EXISTS ${dir}/extra.cmake)
    include(${dir}/extra.cmake)
  endif()
endfunction()

# k7_test(<folder> DEPS ... [LABELS ...]): one test program test_<folder> from tests/<folder>/*.cpp
# plus the shared test main. Each test case becomes a ctest test labelled with the folder.
function(k7_test name)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "k7_test: unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  set(dir ${PROJECT_SOURCE_DIR}/tests/${name})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.h)
  if(NOT srcs)
    return()
  endif()
  k7_existing_deps(deps ${ARG_DEPS})
  add_executable(test_${name} ${srcs})
  target_compile_options(test_${name} PRIVATE ${K7_WARNINGS})
  target_link_libraries(test_${name} PRIVATE k7_testsupport ${deps} GTest::gtest GTest::gmock)
  target_compile_definitions(test_${name} PRIVATE
    K7_TEST_DATA_DIR="${dir}/data"
    K7_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    K7_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(EXISTS ${dir}/extra.cmake)
    include(${dir}/extra.cmake)
  endif()
  gtest_discover_tests(test_${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${name};${ARG_LABELS}" TIMEOUT 300
               ENVIRONMENT "QT_QPA_PLATFORM=offscreen;K7_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# k7_bench(<name> SOURCES ... DEPS ...): a Google Benchmark program.
function(k7_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "k7_bench: unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  k7_existing_deps(deps ${ARG_DEPS})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${K7_WARNINGS})
  target_link_libraries(${name} PRIVATE ${deps} benchmark::benchmark)
endfunction()
