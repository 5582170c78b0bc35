# Warnings, sanitizers and the two helpers every folder uses: kl_library() and kl_test().

add_library(kl_options INTERFACE)
target_compile_options(kl_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                       -Wno-missing-field-initializers)
if(KL_WERROR)
  target_compile_options(kl_options INTERFACE -Werror)
endif()
if(KL_SANITIZE)
  target_compile_options(kl_options INTERFACE -fsanitize=${KL_SANITIZE} -fno-omit-frame-pointer
                         -fno-sanitize-recover=all)
  target_link_options(kl_options INTERFACE -fsanitize=${KL_SANITIZE})
  if(KL_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Asio uses atomic_thread_fence, which g++ warns thread sanitizer does not see.
    target_compile_options(kl_options INTERFACE -Wno-tsan)
  endif()
endif()
# KL_FUZZ (the fuzz preset, clang only): every library gets libFuzzer's coverage instrumentation; the
# fuzz targets under tests/fuzz link libFuzzer itself.
option(KL_FUZZ "Build the fuzz targets as libFuzzer binaries (clang)" OFF)
if(KL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KL_FUZZ needs clang (the fuzz preset)")
  endif()
  target_compile_options(kl_options INTERFACE -fsanitize=fuzzer-no-link)
endif()
target_include_directories(kl_options INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)

# kl_library(NAME SOURCES ... DEPS ...): a static library of one layer.
# KL_CLANG_TIDY (the clang preset): clang-tidy runs on every file of every layer as it compiles, with
# the checks of .clang-tidy; a naming fault stops the build. Tests are not checked: gtest's macros
# declare names of their own.
option(KL_CLANG_TIDY "Run clang-tidy on the layers' sources while compiling them" OFF)
if(KL_CLANG_TIDY)
  find_program(KL_CLANG_TIDY_EXE NAMES clang-tidy-14 clang-tidy REQUIRED)
  set(KL_CLANG_TIDY_COMMAND ${KL_CLANG_TIDY_EXE} --quiet --warnings-as-errors=readability-identifier-naming)
endif()
function(kl_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC kl_options ${ARG_DEPS})
  if(KL_CLANG_TIDY)
    set_target_properties(${name} PROPERTIES CXX_CLANG_TIDY "${KL_CLANG_TIDY_COMMAND}")
  endif()
endfunction()

# kl_test(NAME [SERIAL] SOURCES ... DEPS ... LABELS label [DEFINITIONS ...] [INCLUDES ...] [BUILD_DEPENDS ...]):
# one gtest executable registered with ctest. With KL_ONLY_CONCURRENCY_TESTS (the thread-sanitizer
# build) only tests labelled "concurrency" are defined. One label: the tests are found when ctest
# runs, and a list of labels does not survive the way there (it comes out as one label and stray
# property names).
option(KL_ONLY_CONCURRENCY_TESTS "Define only the tests labelled concurrency" OFF)
function(kl_test name)
  cmake_parse_arguments(ARG "SERIAL" "" "SOURCES;DEPS;LABELS;DEFINITIONS;INCLUDES;BUILD_DEPENDS" ${ARGN})
  if(KL_ONLY_CONCURRENCY_TESTS AND NOT "concurrency" IN_LIST ARG_LABELS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kl_options ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  if(ARG_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  endif()
  if(ARG_INCLUDES)
    target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
  endif()
  if(ARG_BUILD_DEPENDS)
    add_dependencies(${name} ${ARG_BUILD_DEPENDS})
  endif()
  list(LENGTH ARG_LABELS label_count)
  if(NOT label_count EQUAL 1)
    message(FATAL_ERROR "kl_test(${name}): give one label, not \"${ARG_LABELS}\"")
  endif()
  # SERIAL: tests that run whole operator processes and count passes or wait on leases run alone, so
  # a loaded machine does not stretch their timing.
  set(serial FALSE)
  if(ARG_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300 RUN_SERIAL ${serial})
endfunction()
