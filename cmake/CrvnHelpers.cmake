# Shared compile settings and small helpers for every Corvane target.

add_library(crvn_warnings INTERFACE)
target_compile_options(crvn_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(CRVN_WERROR)
  target_compile_options(crvn_warnings INTERFACE -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12's optimiser reports these inside libstdc++ (std::string, optional,
    # shared_ptr) where nothing is wrong; they stay warnings, not errors.
    target_compile_options(crvn_warnings INTERFACE
      -Wno-error=restrict -Wno-error=stringop-overflow -Wno-error=array-bounds
      -Wno-error=maybe-uninitialized)
  endif()
endif()

# What a build leaves on disk is kept small, so the whole suite fits a modest
# disk and /tmp. The compiler hands its assembly to the assembler through a
# pipe instead of temporary files; static libraries are thin archives that
# name the objects beside them instead of copying them (nothing installs them).
add_compile_options(-pipe)
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qc --thin <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> q --thin <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

# A unity build (CMAKE_UNITY_BUILD, which CI's presets set) compiles a
# target's sources together in a few files: what a test binary's sources all
# include is then compiled once per batch instead of once per source. GCC then
# takes every source but the batch file for a header and warns about types of
# their anonymous namespaces used inside; that warning is for real headers.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-subobject-linkage)
endif()

# GNU ld takes about three times as long as LLD over the sanitizer build's
# test binaries, which makes linking a good part of a build on few cores. LLD
# 19 is used where it is installed (scripts/deps.sh installs it); it also
# packs relative relocations as the sanitizer options below ask.
set(CRVN_LLD_DIR /usr/lib/llvm-19/bin)
if(EXISTS ${CRVN_LLD_DIR}/ld.lld)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC takes the linker named by -fuse-ld from the -B folder first.
    add_link_options(-B${CRVN_LLD_DIR} -fuse-ld=lld)
  elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_link_options(-fuse-ld=lld)
  endif()
endif()

if(CRVN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # The sanitizers' reports need file and line, not types and locals: line
  # tables only, compressed (their symbolizer reads them so). Their metadata
  # is mostly pointers, each a relocation in a position-independent binary:
  # pack those.
  add_compile_options(-g1 -gz)
  add_link_options(-gz -Wl,-z,pack-relative-relocs)
endif()

# crvn_scene_test(<test>...)
# A test that loads QML scenes or a window. The scene graph, the QML engine
# and fontconfig keep their caches for the life of the process and free them
# at no exit, so the sanitizer build checks these tests for memory errors and
# undefined behaviour but not for leaks (the UI's C++ tests check those).
set(CRVN_SCENE_TEST_ENV "")
if(CRVN_SANITIZE)
  set(CRVN_SCENE_TEST_ENV "ASAN_OPTIONS=string_append::detect_leaks=0")
endif()
function(crvn_scene_test)
  if(CRVN_SCENE_TEST_ENV)
    set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT_MODIFICATION "${CRVN_SCENE_TEST_ENV}")
  endif()
endfunction()

if(CRVN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "CRVN_FUZZ needs clang (libFuzzer)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # A crash report needs file and line only.
  add_compile_options(-gline-tables-only)
  # The fuzz preset builds only what the fuzzers need.
  add_custom_target(crvn_fuzzers)
endif()

# crvn_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static component library whose public headers live under include/.
function(crvn_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE crvn_warnings ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# crvn_test(<name> LABEL <component> SOURCES ... [DEPS ...] [EXTRA_LABELS ...] [SCENE])
# A GoogleTest binary whose cases are registered one by one with ctest,
# each carrying the component label so `ctest -L <component>` runs them alone.
# SCENE marks a test that needs the QML scenes or a display; with
# CRVN_BUILD_UNIT_TESTS off only those and the netns scenarios are built and
# registered (the sanitizer build runs the rest), the others stay targets
# outside `all` so the lines that configure them still apply.
function(crvn_test name)
  if(NOT CRVN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "SCENE" "LABEL;TIMEOUT" "SOURCES;DEPS;EXTRA_LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(labels ${ARG_LABEL} ${ARG_EXTRA_LABELS})
  if(NOT CRVN_BUILD_UNIT_TESTS AND NOT ARG_SCENE AND NOT "netns" IN_LIST labels)
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} crvn_warnings GTest::gtest GTest::gtest_main GTest::gmock)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} crvn_warnings GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    TEST_LIST ${name}_TESTS
    PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  # gtest_discover_tests splits list-valued properties, so the labels are set
  # by a script ctest runs after the discovered tests are defined.
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  set(scene_env "")
  if(ARG_SCENE AND CRVN_SCENE_TEST_ENV)
    set(scene_env " ENVIRONMENT_MODIFICATION \"${CRVN_SCENE_TEST_ENV}\"")
  endif()
  file(WRITE ${script}
    "foreach(t IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${labels}\"${scene_env})\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# crvn_fuzzer(<name> SOURCES ... DEPS ... CORPUS <dir>)
# A libFuzzer target plus a short, bounded smoke run over its seed corpus.
function(crvn_fuzzer name)
  if(NOT CRVN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS;LABEL;DICT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} crvn_warnings)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  # Every target checks its invariants with the one fuzz_check.h.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/engine/crvn-proto/fuzz)
  add_dependencies(crvn_fuzzers ${name})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
  add_test(NAME fuzz_smoke.${name}
    COMMAND ${CMAKE_COMMAND} -E env
      ${CMAKE_SOURCE_DIR}/tools/fuzz/smoke.sh $<TARGET_FILE:${name}> ${ARG_CORPUS} ${work}
      ${ARG_DICT})
  set_tests_properties(fuzz_smoke.${name} PROPERTIES LABELS "fuzz;${ARG_LABEL}" TIMEOUT 120)
endfunction()
