# Fuzz programs. Every *_fuzz.cpp beside a directory's tests is one libFuzzer
# program over that directory's code, linked like the directory's tests; its
# seed corpus is testing/corpus/<name>/ (the file name without "_fuzz.cpp"),
# with an optional dictionary testing/corpus/<name>.dict. A new program is
# one new file and its seeds: nothing here names the programs.
#
# In a FUZZ build each program is also a CTest test that runs it briefly on
# its seeds (FUZZ_TEST_SECONDS); `make fuzz` runs them all for longer.
set(FUZZ_CORPUS_ROOT ${PROJECT_SOURCE_DIR}/testing/corpus)
set(FUZZ_TEST_SECONDS 5 CACHE STRING "Seconds each fuzz program runs as a test")
set(FUZZ_PROGRAM_LIST ${PROJECT_BINARY_DIR}/fuzz-programs.txt)

if(FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "FUZZ needs clang (libFuzzer): configure with CC=clang CXX=clang++")
  endif()
  add_custom_target(fuzzers)
  # The per-input platform of testing/FuzzPlatform.h.
  add_library(fuzzsupport INTERFACE)
  target_include_directories(fuzzsupport INTERFACE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR})
  target_link_libraries(fuzzsupport INTERFACE hostedplatform)
  file(WRITE ${FUZZ_PROGRAM_LIST} "")
endif()

function(add_fuzz_programs dir)
  if(NOT FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*_fuzz.cpp)
  foreach(source ${sources})
    get_filename_component(program ${source} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" corpus ${program})
    add_executable(${program} ${source})
    target_include_directories(${program} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR})
    target_link_libraries(${program} PRIVATE ${F_LIBS})
    target_link_options(${program} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzzers ${program})
    file(APPEND ${FUZZ_PROGRAM_LIST} "${CMAKE_CURRENT_BINARY_DIR}/${program} ${FUZZ_CORPUS_ROOT}/${corpus}\n")
    add_test(NAME fuzz.${corpus}
      COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/run-fuzz.sh ${FUZZ_TEST_SECONDS} $<TARGET_FILE:${program}>
              ${FUZZ_CORPUS_ROOT}/${corpus})
    set_tests_properties(fuzz.${corpus} PROPERTIES TIMEOUT ${TEST_TIMEOUT} LABELS fuzz)
  endforeach()
endfunction()
