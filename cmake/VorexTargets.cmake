# Helpers that give every package the same shape: one static library per
# source folder, one test executable per library, labels by file name.

set(VOREX_WARNINGS -Wall -Wextra -Wpedantic)
# GCC 12 at -O3 (the Release build of the benchmarks) reports overlapping
# copies inside std::string concatenation and unset bytes of short strings
# that cannot happen: known false positives of that release at that level.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VOREX_WARNINGS $<$<CONFIG:Release>:-Wno-restrict> $<$<CONFIG:Release>:-Wno-maybe-uninitialized>)
endif()

# vorex_library(<name> DIR <folder> [EXCLUDE <subfolder>...]
#               [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# Builds vorex_<name> from every .cpp below <folder> (sub-folders named in
# EXCLUDE are their own libraries).
function(vorex_library name)
  cmake_parse_arguments(ARG "" "DIR" "EXCLUDE;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${ARG_DIR}/*.cpp")
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${ARG_DIR}/${ex}/")
  endforeach()
  if(srcs)
    add_library(vorex_${name} STATIC ${srcs})
    target_include_directories(vorex_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_compile_options(vorex_${name} PRIVATE ${VOREX_WARNINGS})
    target_link_libraries(vorex_${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  else()
    add_library(vorex_${name} INTERFACE)
    target_include_directories(vorex_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(vorex_${name} INTERFACE ${ARG_PUBLIC_LIBS})
  endif()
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
    target_compile_options(${target} PRIVATE ${VOREX_WARNINGS})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock)
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      PROPERTIES LABELS ${kind} TIMEOUT ${ARG_TIMEOUT}
                 ENVIRONMENT "VOREX_SOURCE_DIR=${CMAKE_SOURCE_DIR};VOREX_BINARY_DIR=${CMAKE_BINARY_DIR}")
  endforeach()
endfunction()
