# Helpers that give every package the same shape: one static library per
# source folder, one test executable per library, labels by file name.

set(VOREX_WARNINGS -Wall -Wextra -Wpedantic)
# GCC 12 at -O3 (the Release build of the server and the benchmarks) reports
# overlapping copies inside std::string concatenation, copies of more than
# the largest object size when a literal is put before a string
# ("{" + s + "}") and unset bytes of short strings, none of which can
# happen: known false positives of that release at that level.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VOREX_WARNINGS $<$<CONFIG:Release>:-Wno-restrict> $<$<CONFIG:Release>:-Wno-maybe-uninitialized>
       $<$<CONFIG:Release>:-Wno-stringop-overflow>)
  # Through a precompiled header the standard headers' inlined code loses its
  # system-header mark, and the same release then reports its std::string
  # concatenation false positive (copies "out of the bounds" of a short string).
  list(APPEND VOREX_WARNINGS -Wno-array-bounds)
endif()

# Precompiled headers. Most compile time went into parsing the same standard,
# test-framework and JSON headers again in every file, so the bigger libraries
# precompile the standard and runtime headers they share, and every test
# executable reuses one precompiled header with the test framework on top.
# VOREX_PCH=OFF builds without them (to check that every file includes what
# it uses).
option(VOREX_PCH "Use precompiled headers" ON)
set(VOREX_STD_PCH
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <functional> <map> <memory> <mutex>
  <optional> <set> <span> <string> <string_view> <unordered_map> <utility> <vector>
  "${CMAKE_SOURCE_DIR}/src/base/error.h" "${CMAKE_SOURCE_DIR}/src/base/result.h"
  "${CMAKE_SOURCE_DIR}/src/base/strings.h" "${CMAKE_SOURCE_DIR}/src/base/time.h"
  "${CMAKE_SOURCE_DIR}/src/base/context.h" "${CMAKE_SOURCE_DIR}/src/base/io.h"
  "${CMAKE_SOURCE_DIR}/src/base/sync.h")
# Libraries with fewer sources than this are cheaper without a header of their own.
set(VOREX_PCH_MIN_SOURCES 6)

# Libraries compile their sources in batches of eight, one compiler run each:
# the template code most files instantiate alike (JSON, functions, containers)
# is then generated once per batch instead of once per file, which halves the
# libraries' compile time. File-local names must therefore be unique within a
# library. VOREX_UNITY=OFF compiles file by file.
option(VOREX_UNITY "Compile each library's sources in batches" ON)

# vorex_library(<name> DIR <folder> [EXCLUDE <subfolder>...] [NO_UNITY]
#               [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# Builds vorex_<name> from every .cpp below <folder> (sub-folders named in
# EXCLUDE are their own libraries). NO_UNITY compiles it file by file (for
# files built with instruction-set options of their own).
function(vorex_library name)
  cmake_parse_arguments(ARG "NO_UNITY" "DIR" "EXCLUDE;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${ARG_DIR}/*.cpp")
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${ARG_DIR}/${ex}/")
  endforeach()
  if(srcs)
    add_library(vorex_${name} STATIC ${srcs})
    target_include_directories(vorex_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_compile_options(vorex_${name} PRIVATE ${VOREX_WARNINGS})
    target_link_libraries(vorex_${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
    if(VOREX_UNITY AND NOT ARG_NO_UNITY)
      set_target_properties(vorex_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
      # A batch includes its sources, so GCC takes a class of one source that
      # holds a file-local type for one declared in a header.
      # Batching also changes what GCC 12 inlines, and it then reports the
      # payload of an empty std::optional as maybe uninitialised (a known
      # false positive of that release, as in the Release build above).
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(vorex_${name} PRIVATE -Wno-subobject-linkage)
        if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
          target_compile_options(vorex_${name} PRIVATE -Wno-maybe-uninitialized)
        endif()
      endif()
    endif()
    list(LENGTH srcs nsrcs)
    if(VOREX_PCH AND nsrcs GREATER_EQUAL VOREX_PCH_MIN_SOURCES)
      target_precompile_headers(vorex_${name} PRIVATE ${VOREX_STD_PCH})
    endif()
  else()
    add_library(vorex_${name} INTERFACE)
    target_include_directories(vorex_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(vorex_${name} INTERFACE ${ARG_PUBLIC_LIBS})
  endif()
endfunction()

# Test code is compiled with -Og: most of a test file's compile time is the
# optimiser working on the expanded test framework macros, and a test gains
# nothing from it. The libraries under test keep the build type's level.
# At -Og GCC's flow analysis reports values it cannot follow through inlined
# std::optional as maybe uninitialised; the libraries keep the warning.
# VOREX_TEST_OG=OFF compiles them at the build type's level.
option(VOREX_TEST_OG "Compile test code at -Og" ON)
set(VOREX_TEST_OPT "")
if(VOREX_TEST_OG)
  set(VOREX_TEST_OPT $<$<CONFIG:RelWithDebInfo>:-Og>)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND VOREX_TEST_OPT $<$<CONFIG:RelWithDebInfo>:-Wno-maybe-uninitialized>)
  endif()
endif()

# The one precompiled header of every test executable (see VOREX_PCH above).
function(vorex_test_pch)
  if(NOT VOREX_PCH)
    return()
  endif()
  add_library(vorex_test_pch OBJECT ${CMAKE_SOURCE_DIR}/tests/testutil/pch.cpp)
  target_compile_options(vorex_test_pch PRIVATE ${VOREX_WARNINGS} ${VOREX_TEST_OPT})
  target_include_directories(vorex_test_pch PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(vorex_test_pch PRIVATE GTest::gtest nlohmann_json::nlohmann_json Threads::Threads)
  target_precompile_headers(vorex_test_pch PRIVATE <gtest/gtest.h> <nlohmann/json.hpp>
    ${VOREX_STD_PCH} <filesystem> <thread> <fstream> <random>
    "${CMAKE_SOURCE_DIR}/src/base/bytes_reader.h" "${CMAKE_SOURCE_DIR}/src/base/clock.h"
    "${CMAKE_SOURCE_DIR}/src/base/encoding.h" "${CMAKE_SOURCE_DIR}/src/base/hash.h")
endfunction()

# vorex_tests(<name> DIR <folder> [EXCLUDE <subfolder>...] LIBS ...)
# *_test.cpp files make vorex_<name>_tests (label unit),
# *_integration_test.cpp make vorex_<name>_integration_tests (label integration),
# *_e2e_test.cpp make vorex_<name>_e2e_tests (label e2e).
# MAIN names the file with main() (default tests/test_main.cpp).
function(vorex_tests name)
  cmake_parse_arguments(ARG "" "DIR;TIMEOUT;MAIN" "EXCLUDE;LIBS" ${ARGN})
  if(NOT ARG_MAIN)
    set(ARG_MAIN tests/test_main.cpp)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  file(GLOB_RECURSE all CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${ARG_DIR}/*_test.cpp")
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER all EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${ARG_DIR}/${ex}/")
  endforeach()
  set(unit ${all})
  list(FILTER unit EXCLUDE REGEX "_(integration|e2e)_test\\.cpp$")
  set(integration ${all})
  list(FILTER integration INCLUDE REGEX "_integration_test\\.cpp$")
  set(e2e ${all})
  list(FILTER e2e INCLUDE REGEX "_e2e_test\\.cpp$")
  foreach(kind IN ITEMS unit integration e2e)
    if(NOT ${kind})
      continue()
    endif()
    if(kind STREQUAL "unit")
      set(target vorex_${name}_tests)
    else()
      set(target vorex_${name}_${kind}_tests)
    endif()
    add_executable(${target} ${${kind}} ${CMAKE_SOURCE_DIR}/${ARG_MAIN})
    target_compile_options(${target} PRIVATE ${VOREX_WARNINGS} ${VOREX_TEST_OPT})
    if(VOREX_PCH)
      target_precompile_headers(${target} REUSE_FROM vorex_test_pch)
    endif()
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} vorex_base GTest::gtest GTest::gmock)
    # Every test finds the tree's data and the built programs from the
    # build folder, whoever runs it (ctest, ctest -R, make test). The
    # discovery splits a property's list at every ';', escaped or not, so
    # each variable goes in a property of its own.
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      PROPERTIES LABELS ${kind} TIMEOUT ${ARG_TIMEOUT}
                 ENVIRONMENT "VOREX_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
                 ENVIRONMENT_MODIFICATION "VOREX_BINARY_DIR=set:${CMAKE_BINARY_DIR}")
  endforeach()
endfunction()
