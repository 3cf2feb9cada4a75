# Settings every kestrune target shares, applied per target so that a project
# that adds kestrune as a subdirectory keeps its own global flags.

# Warnings of our own code; -Werror with KESTRUNE_WERROR (CI turns it on).
add_library(kestrune_warnings INTERFACE)
target_compile_options(kestrune_warnings INTERFACE -Wall -Wextra -Wpedantic
                       $<$<BOOL:${KESTRUNE_WERROR}>:-Werror>)
# And on the libraries, the tool and the Python module (kestrune_strict_warnings(TARGET)):
# conversions that may change a value, shadowed names, and casts that drop
# const or hide their kind are written out. g++'s set, which CI's default
# build turns into errors; clang's -Wconversion family differs and is not
# asked for. The test suites are not held to it yet.
add_library(kestrune_strict_warnings INTERFACE)
target_compile_options(kestrune_strict_warnings INTERFACE
  $<$<CXX_COMPILER_ID:GNU>:-Wconversion -Wsign-conversion -Wshadow -Wcast-qual -Wold-style-cast>)
function(kestrune_strict_warnings target)
  target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:kestrune_strict_warnings>)
endfunction()

# kestrune_target_defaults(TARGET): the language standard the sources are
# written in, warnings, and paths relative to the repository root (reports
# print source locations) and to the build folder, so that no path of the
# building machine lands in a binary and two builds of one commit in
# different folders are byte-identical. The build folder's map has no
# trailing slash (the compiler runs in it: debug information records it
# whole) and comes last, so that it wins for a build folder inside the sources.
function(kestrune_target_defaults target)
  set_target_properties(${target} PROPERTIES CXX_STANDARD 23 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF)
  target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:kestrune_warnings>)
  target_compile_options(${target} PRIVATE "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/="
                                           "-ffile-prefix-map=${PROJECT_BINARY_DIR}=build")
endfunction()

# kestrune_add_library(NAME EXPORT_NAME SOURCES...): a library target named
# kestrune_NAME, aliased kestrune::EXPORT_NAME, built with hidden symbols
# (declarations marked KESTRUNE_API are what a shared build exports).
function(kestrune_add_library name export_name)
  cmake_parse_arguments(ARG "STATIC;INTERFACE" "" "SOURCES" ${ARGN})
  if(ARG_INTERFACE)
    add_library(kestrune_${name} INTERFACE)
  else()
    if(ARG_STATIC)
      add_library(kestrune_${name} STATIC ${ARG_SOURCES})
    else()
      add_library(kestrune_${name} ${ARG_SOURCES})
    endif()
    kestrune_target_defaults(kestrune_${name})
    kestrune_strict_warnings(kestrune_${name})
    set_target_properties(kestrune_${name} PROPERTIES
      CXX_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON
      POSITION_INDEPENDENT_CODE ON)
  endif()
  set_target_properties(kestrune_${name} PROPERTIES EXPORT_NAME ${export_name})
  add_library(kestrune::${export_name} ALIAS kestrune_${name})
endfunction()

# kestrune_add_test(NAME SOURCES... [LIBRARIES...] [INCLUDES...] [DEFINITIONS...] [DEPENDS...]):
# a GoogleTest suite run by CTest, linked with the shared test support
# (kestrune::test_support: temporary directories, child processes, matchers).
# INCLUDES are private include directories, DEFINITIONS private compile
# definitions, DEPENDS targets built first (programs the suite starts).
function(kestrune_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES;INCLUDES;DEFINITIONS;DEPENDS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  kestrune_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} kestrune::test_support GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
  target_compile_definitions(${name} PRIVATE KESTRUNE_REPO_ROOT="${PROJECT_SOURCE_DIR}" ${ARG_DEFINITIONS})
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  # The editor's used-block caches go to the build tree, not the user's home.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "XDG_CACHE_HOME=${CMAKE_BINARY_DIR}/test-cache")
endfunction()
