# Helpers shared by every package's CMakeLists.txt.

# add_subdirectory for each <parent>/<name>/CMakeLists.txt, in name order.
function(orvalin_add_subdirectories parent)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/${parent}/*/CMakeLists.txt)
  list(SORT children)
  foreach(child ${children})
    get_filename_component(dir ${child} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()

# orvalin_add_test(<name> SOURCES ... LINK ... [INCLUDES dir...] [LABELS ...] [E2E] [RELAY] [CMD])
# One GoogleTest binary is one ctest entry; tests run from the source folder so that
# they can open their vectors with relative paths. INCLUDES are private include folders
# (a package's src/ for tests that reach its internals). A test across processes is E2E:
# labelled "e2e" in place of "unit". RELAY and CMD build the real orvalin-relay and
# orvalin-cmd first and name them in ORVALIN_RELAY_BIN and ORVALIN_CMD_BIN.
function(orvalin_add_test name)
  if(ORVALIN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(T "E2E;RELAY;CMD" "" "SOURCES;LINK;INCLUDES;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LINK} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${T_INCLUDES})
  # g++ 12 reports a false -Wrestrict inside libstdc++ for "literal" + std::string (GCC bug
  # 105329), and the tests build their requests that way.
  target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
  set(env "ORVALIN_SOURCE_DIR=${ORVALIN_ROOT}")
  if(T_RELAY)
    add_dependencies(${name} orvalin-relay)
    list(APPEND env "ORVALIN_RELAY_BIN=$<TARGET_FILE:orvalin-relay>")
  endif()
  if(T_CMD)
    add_dependencies(${name} orvalin-cmd)
    list(APPEND env "ORVALIN_CMD_BIN=$<TARGET_FILE:orvalin-cmd>")
  endif()
  if(T_E2E)
    set(labels e2e ${T_LABELS})
  else()
    set(labels unit ${T_LABELS})
  endif()
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" ENVIRONMENT "${env}")
endfunction()

# orvalin_quiet_beast(<target>): GCC 12 with the sanitizers reports maybe-uninitialized
# inside Beast's parser (boost::optional), in code inlined into ours; a known false positive.
function(orvalin_quiet_beast target)
  if(ORVALIN_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()

# orvalin_add_node_test(<name> SCRIPT <file.mjs> TOOL <target> SOURCES ... LINK ...)
# A cross-check against an independent JavaScript implementation: node runs SCRIPT in this
# folder (the setup script installs its node_modules from the lock file) and drives TOOL,
# a small program of ours built from SOURCES. The JavaScript side is the same in every
# build, so the sanitizer and fuzz trees leave the pair out.
function(orvalin_add_node_test name)
  if(ORVALIN_FUZZ OR ORVALIN_SANITIZE)
    return()
  endif()
  cmake_parse_arguments(T "" "SCRIPT;TOOL" "SOURCES;LINK" ${ARGN})
  add_executable(${T_TOOL} ${T_SOURCES})
  target_link_libraries(${T_TOOL} PRIVATE ${T_LINK})
  add_test(NAME ${name} COMMAND node ${T_SCRIPT} $<TARGET_FILE:${T_TOOL}>
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES LABELS "oracle"
                       ENVIRONMENT "ORVALIN_SOURCE_DIR=${ORVALIN_ROOT}")
endfunction()

# orvalin_add_fuzzer(<name> SOURCES ... LINK ... CORPUS <seed folder>)
# Built only with ORVALIN_FUZZ; ctest replays the seed corpus and then fuzzes briefly.
function(orvalin_add_fuzzer name)
  if(NOT ORVALIN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LINK" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LINK})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  file(MAKE_DIRECTORY ${work})
  add_test(NAME ${name}
           COMMAND ${name} -max_total_time=${ORVALIN_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048
                   -print_final_stats=1 ${work} ${F_CORPUS})
  set_tests_properties(${name} PROPERTIES LABELS "fuzz")
endfunction()

# orvalin_add_bench(<name> SOURCES ... LINK ...): a Google Benchmark binary, run by hand.
function(orvalin_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LINK" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LINK} benchmark::benchmark benchmark::benchmark_main)
endfunction()
