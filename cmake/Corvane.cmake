# Shared build settings for every target of the project.
add_library(corvane_options INTERFACE)
target_compile_options(corvane_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
  -Woverloaded-virtual -Wimplicit-fallthrough)
if(CORVANE_WERROR)
  target_compile_options(corvane_options INTERFACE -Werror)
endif()
if(CORVANE_SANITIZE)
  # The stand-ins of the kernel and the system programs (corvane_unsanitized below) are left
  # uninstrumented. The test programs' narrower checks (corvane_test below) must follow
  # -fsanitize to count.
  set(corvane_sanitized "$<NOT:$<BOOL:$<TARGET_PROPERTY:CORVANE_UNSANITIZED>>>")
  target_compile_options(corvane_options INTERFACE
    "$<${corvane_sanitized}:-fsanitize=address$<COMMA>undefined;-fno-omit-frame-pointer;-fno-sanitize-recover=undefined>"
    $<$<BOOL:$<TARGET_PROPERTY:CORVANE_TEST_PROGRAM>>:-fno-sanitize=null,alignment,vptr>)
  target_link_options(corvane_options INTERFACE "$<${corvane_sanitized}:-fsanitize=address$<COMMA>undefined>")
endif()

# corvane_unsanitized(target...): the stand-ins of the kernel and of the system programs, with the
# lean libraries only they link, are test equipment that the suites start, not code under test.
# The sanitizer build compiles them without the sanitizers, which would double their compile and
# check nothing of the client; the release build runs their own suites. A target named here must
# link no instrumented library: the sanitizers' runtimes come only with an instrumented link.
function(corvane_unsanitized)
  set_target_properties(${ARGN} PROPERTIES CORVANE_UNSANITIZED ON)
endfunction()
if(CORVANE_FUZZ)
  # Coverage for libFuzzer in every object the fuzz targets link; the targets add the fuzzer's
  # own main (corvane_fuzz_target).
  target_compile_options(corvane_options INTERFACE -fsanitize=fuzzer-no-link)
  target_link_options(corvane_options INTERFACE -fsanitize=fuzzer-no-link)
  # libstdc++ 12 offers <expected> only when __cpp_concepts is at least 202002L. Clang 16 reports
  # 201907L although it implements the conditionally trivial special members the header relies
  # on; only the reported value is short, so the fuzz build states the full one.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    target_compile_options(corvane_options INTERFACE
      $<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts> $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
  endif()
  # Boost 1.74 looks for clang's coroutines only in libc++'s <experimental/coroutine>; with
  # libstdc++ they are the standard <coroutine>, which Boost's check for other compilers finds.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_definitions(corvane_options INTERFACE BOOST_ASIO_HAS_CO_AWAIT=1)
  endif()
endif()
target_include_directories(corvane_options INTERFACE ${PROJECT_SOURCE_DIR})

# Unity builds: each target compiles its sources in batches, one translation unit per batch, so
# the heavy headers (nlohmann-json, Boost.Asio, GTK) are parsed once per batch instead of once per
# file; that is most of a full build's compile time. Every target defined after this point follows
# it. Turn it off (-DCORVANE_UNITY=OFF) to edit and rebuild single files quickly; both forms build.
# Sources of one target therefore must not define the same internal names (anonymous namespaces,
# statics, macros left defined): give them distinct names or share one definition.
option(CORVANE_UNITY "Compile each target's sources in batches (unity build)" ON)
set(CORVANE_UNITY_BATCH_SIZE 16 CACHE STRING "Sources per unity translation unit (0: the whole target)")
set(CMAKE_UNITY_BUILD ${CORVANE_UNITY})
set(CMAKE_UNITY_BUILD_BATCH_SIZE ${CORVANE_UNITY_BATCH_SIZE})
if(CORVANE_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC warns of a type that uses an anonymous namespace when the type is defined outside the main
  # file, taking that file for a header; in a batch every source is outside the main file, and
  # the compiler's own coroutine frames trip it too. Builds of single files keep the warning.
  target_compile_options(corvane_options INTERFACE -Wno-subobject-linkage)
endif()

# corvane_no_exported_symbols(imported-target...): gmodule's pkg-config file asks every program
# that links GTK or WebKitGTK to export all its symbols, for interface files that name their
# handlers. Nothing here looks itself up by name; exported, the program's some 6,000 C++ symbols
# are a megabyte of tables it keeps resident, searched first by every symbol lookup of every
# library it loads.
function(corvane_no_exported_symbols)
  foreach(target IN LISTS ARGN)
    get_target_property(options ${target} INTERFACE_LINK_OPTIONS)
    if(options)
      list(REMOVE_ITEM options "-Wl,--export-dynamic")
      set_target_properties(${target} PROPERTIES INTERFACE_LINK_OPTIONS "${options}")
    endif()
  endforeach()
endfunction()

# corvane_library(NAME SOURCES ... DEPS ...): a static library of one subsystem module.
function(corvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC corvane_options ${ARG_DEPS})
endfunction()

# corvane_uses_kernel_standin(target): `target` runs the stand-in kernel, named by PELK_BINARY,
# when the stand-ins are part of the build. They are added after every folder they serve, so the
# program is named here before it exists; CMake resolves both when it generates.
function(corvane_uses_kernel_standin target)
  if(CORVANE_ONLY AND NOT "standins/kernel" IN_LIST CORVANE_ONLY)
    return()
  endif()
  add_dependencies(${target} pelk_standin)
  target_compile_definitions(${target} PRIVATE PELK_BINARY="$<TARGET_FILE:pelk_standin>")
endfunction()

# Tests that share one fixed port take turns across test processes; where several copies of the
# suites run at once (scripts/stress), their time limits grow with the copies they wait for.
set(CORVANE_TEST_TIME_FACTOR 1 CACHE STRING "Multiplies the time limit of every test")

# The test command builds the target corvane_tests: every test program the variant runs and,
# through their dependencies, the programs those tests start; not `all`, which also holds the
# benchmarks and the programs no test starts.
add_custom_target(corvane_tests)

# A sanitizer build runs the suites it finds faults in: units, parsers, stores, the envelope, the
# runtime. Suites that spawn the kernel, the browser or the window, and the like, are RELEASE_ONLY:
# they run once, in release, labelled no-sanitize there; a sanitizer build neither registers nor
# builds them (their programs stay out of `all` and corvane_tests).
function(corvane_release_only_programs)
  if(CORVANE_SANITIZE)
    set_target_properties(${ARGN} PROPERTIES EXCLUDE_FROM_ALL ON)
  else()
    add_dependencies(corvane_tests ${ARGN})
  endif()
endfunction()

# corvane_release_test(NAME LABEL label TIMEOUT seconds PROGRAMS target... COMMAND ...): a
# release-only test that is not a GoogleTest binary of its own; PROGRAMS are the built programs its
# command runs. Set further properties under `if(TEST NAME)`.
function(corvane_release_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "PROGRAMS;COMMAND" ${ARGN})
  if(ARG_PROGRAMS)
    corvane_release_only_programs(${ARG_PROGRAMS})
  endif()
  if(CORVANE_SANITIZE)
    return()
  endif()
  add_test(NAME ${name} COMMAND ${ARG_COMMAND})
  math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${CORVANE_TEST_TIME_FACTOR}")
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABEL};no-sanitize" TIMEOUT ${ARG_TIMEOUT})
endfunction()

# corvane_test(NAME LABEL label [RELEASE_ONLY] SOURCES ... DEPS ...): a GoogleTest binary
# registered with ctest, labelled by its subsystem folder so `ctest -L label` runs one area.
# SUITES: register one ctest entry per GoogleTest suite (`NAME.Suite`), each under the time limit,
# plus `NAME.others` for any suite not listed, so a long binary never runs under one limit on a
# slow (sanitizer) build and a suite added later still runs. RESOURCE_LOCK applies to every entry.
#
# One program may carry the suites of several areas: corvane_test_part(ENTRY PROGRAM name LABEL
# label SUITES ...) registers those suites of program `name` as the ctest entry ENTRY under its own
# label, and the program's own entries leave them out. Each test program costs a compile of the
# heavy headers and a link, so an area's small suites join a larger program of the same folder
# instead of building one of their own.
function(corvane_test name)
  cmake_parse_arguments(ARG "RELEASE_ONLY" "LABEL;TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS;SUITES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE corvane_options ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # The code under test keeps the variant's optimisation (its libraries); the test program's own
  # sources, which only drive it, are compiled unoptimised: -O2 spends two fifths of a test
  # batch's compile on them and nothing a test checks depends on it. Not with MinGW-w64's g++ 12,
  # whose unoptimised std::type_info::operator== clashes with the one in its static libstdc++.
  if(NOT WIN32)
    target_compile_options(${name} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O0>)
  endif()
  # Nor do they carry line tables (a fifth of a test batch's compile): a failed check names its
  # own file and line, and a sanitizer's report still places the fault in the code under test,
  # whose libraries keep theirs.
  target_compile_options(${name} PRIVATE -g0)
  # Under the sanitizers, the undefined-behaviour checks of null pointers, alignment and dynamic
  # types guard every member access and reference; in the test programs' own sources (gtest's
  # and gmock's templates, mostly) they take half of a batch's compile. Those sources keep the
  # address checks and the other undefined-behaviour checks; the libraries under test keep all.
  set_target_properties(${name} PROPERTIES CORVANE_TEST_PROGRAM ON
    CORVANE_RELEASE_ONLY ${ARG_RELEASE_ONLY} CORVANE_PART_SUITES "")
  if(ARG_RELEASE_ONLY)
    corvane_release_only_programs(${name})
    if(CORVANE_SANITIZE)
      return()
    endif()
    list(APPEND ARG_LABEL no-sanitize)
  else()
    add_dependencies(corvane_tests ${name})
  endif()
  # The parts' suites, known once the folder has named them all; "-" alone excludes nothing.
  set(parts "$<JOIN:$<TARGET_PROPERTY:${name},CORVANE_PART_SUITES>,:>")
  set(entries)
  if(ARG_SUITES)
    set(listed)
    foreach(suite IN LISTS ARG_SUITES)
      add_test(NAME ${name}.${suite} COMMAND ${name} --gtest_filter=${suite}.*)
      list(APPEND entries ${name}.${suite})
      list(APPEND listed "${suite}.*")
    endforeach()
    list(JOIN listed ":" listed)
    add_test(NAME ${name}.others COMMAND ${name} "--gtest_filter=-${listed}$<$<BOOL:${parts}>::${parts}>")
    list(APPEND entries ${name}.others)
  else()
    add_test(NAME ${name} COMMAND ${name} "--gtest_filter=-${parts}")
    set(entries ${name})
  endif()
  corvane_test_entry_properties("${entries}" "${ARG_LABEL}" "${ARG_TIMEOUT}" "${ARG_RESOURCE_LOCK}")
endfunction()

function(corvane_test_part entry)
  cmake_parse_arguments(ARG "" "PROGRAM;LABEL;TIMEOUT;RESOURCE_LOCK" "SUITES" ${ARGN})
  if(NOT ARG_PROGRAM OR NOT ARG_LABEL OR NOT ARG_SUITES)
    message(FATAL_ERROR "corvane_test_part(${entry}): PROGRAM, LABEL and SUITES are required")
  endif()
  set(filter)
  foreach(suite IN LISTS ARG_SUITES)
    list(APPEND filter "${suite}.*")
  endforeach()
  set_property(TARGET ${ARG_PROGRAM} APPEND PROPERTY CORVANE_PART_SUITES ${filter})
  get_target_property(release_only ${ARG_PROGRAM} CORVANE_RELEASE_ONLY)
  if(release_only)
    if(CORVANE_SANITIZE)
      return()
    endif()
    list(APPEND ARG_LABEL no-sanitize)
  endif()
  list(JOIN filter ":" filter)
  add_test(NAME ${entry} COMMAND ${ARG_PROGRAM} --gtest_filter=${filter})
  corvane_test_entry_properties("${entry}" "${ARG_LABEL}" "${ARG_TIMEOUT}" "${ARG_RESOURCE_LOCK}")
endfunction()

function(corvane_test_entry_properties entries label timeout lock)
  if(NOT timeout)
    set(timeout 120)
  endif()
  math(EXPR timeout "${timeout} * ${CORVANE_TEST_TIME_FACTOR}")
  set_tests_properties(${entries} PROPERTIES LABELS "${label}" TIMEOUT ${timeout}
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  if(lock)
    set_tests_properties(${entries} PROPERTIES RESOURCE_LOCK ${lock})
  endif()
endfunction()

# corvane_fuzz_target(NAME LABEL label SOURCES ... DEPS ... SEEDS folder [RUNS n]): a fuzz target
# beside the parser it feeds, with its seed files in SEEDS (relative to the calling folder). RUNS
# lowers the test's random run for a target whose inputs are costly (key agreement, files).
# - The fuzz build (scripts/build fuzz, clang) links it with libFuzzer as fuzz_NAME; the target
#   corvane_fuzz builds all of them and nothing else, and fuzz_targets.txt lists each program
#   with its seeds for scripts/fuzz.
# - The sanitizer build joins every target into one program, corvane_fuzz_seeds, with the seed
#   driver (base/testing/fuzz_driver.cpp), which picks the target by its first argument: one link
#   instead of one per target. Each target still runs as the test fuzz.NAME: every seed and a
#   short fixed random run, labelled `fuzz` and `label`.
# - The release build leaves it out: the sanitizer build is where a finding shows.
set(CORVANE_FUZZ_RUNS 3000 CACHE STRING "Changed inputs each fuzz test runs after its seeds")
add_custom_target(corvane_fuzz)
# GCC_ONLY: the target's libraries do not compile with clang 16 against libstdc++ 12 (the
# application's `Result<std::any>` sends clang's check of <expected>'s constraints in a circle);
# it runs in the sanitizer build's tests only.
function(corvane_fuzz_target name)
  cmake_parse_arguments(ARG "GCC_ONLY" "LABEL;SEEDS;RUNS" "SOURCES;DEPS" ${ARGN})
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SEEDS})
  if(CORVANE_FUZZ AND ARG_GCC_ONLY)
    return()
  elseif(CORVANE_FUZZ)
    add_executable(fuzz_${name} ${ARG_SOURCES})
    target_link_libraries(fuzz_${name} PRIVATE corvane_options corvane_fuzz_check ${ARG_DEPS})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz_${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    add_dependencies(corvane_fuzz fuzz_${name})
    set_property(GLOBAL APPEND PROPERTY CORVANE_FUZZ_LIST "${name} $<TARGET_FILE:fuzz_${name}> ${seeds}")
  elseif(CORVANE_SANITIZE)
    # The program is made once every folder has named its targets (corvane_finish_fuzz_targets).
    list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    set_property(GLOBAL APPEND PROPERTY CORVANE_FUZZ_NAMES ${name})
    set_property(GLOBAL PROPERTY CORVANE_FUZZ_SOURCES_${name} ${ARG_SOURCES})
    set_property(GLOBAL APPEND PROPERTY CORVANE_FUZZ_DEPS ${ARG_DEPS})
    if(NOT ARG_RUNS)
      set(ARG_RUNS ${CORVANE_FUZZ_RUNS})
    endif()
    add_test(NAME fuzz.${name} COMMAND $<TARGET_FILE:corvane_fuzz_seeds> ${name} -runs=${ARG_RUNS} ${seeds})
    math(EXPR timeout "120 * ${CORVANE_TEST_TIME_FACTOR}")
    set_tests_properties(fuzz.${name} PROPERTIES LABELS "fuzz;${ARG_LABEL}" TIMEOUT ${timeout}
      ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  endif()
endfunction()

# Called last by the top-level CMakeLists.txt, once every folder has added its targets. The fuzz
# build: writes fuzz_targets.txt (one line per target: name, program, seed folder). The sanitizer
# build: makes corvane_fuzz_seeds. Each target's entry point is renamed corvane_fuzz_NAME, and a
# generated table names them for the driver. In a unity build every target's sources are joined in
# one generated translation unit, each between the definition that renames its entry point and the
# removal of that definition, so the heavy headers are parsed once for all of them (their internal
# names must therefore not repeat, as in any unity batch); otherwise each source is compiled alone
# with the definition on its command line.
function(corvane_finish_fuzz_targets)
  if(CORVANE_FUZZ)
    get_property(list GLOBAL PROPERTY CORVANE_FUZZ_LIST)
    list(JOIN list "\n" list)
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz_targets.txt CONTENT "${list}\n")
    return()
  endif()
  get_property(names GLOBAL PROPERTY CORVANE_FUZZ_NAMES)
  if(NOT CORVANE_SANITIZE OR NOT names)
    return()
  endif()
  get_property(deps GLOBAL PROPERTY CORVANE_FUZZ_DEPS)
  list(REMOVE_DUPLICATES deps)
  set(sources)
  set(declarations)
  set(entries)
  set(joined "// Made by cmake/Corvane.cmake: the sources of every fuzz target, each entry point renamed.\n")
  foreach(name IN LISTS names)
    get_property(own GLOBAL PROPERTY CORVANE_FUZZ_SOURCES_${name})
    if(CORVANE_UNITY)
      foreach(source IN LISTS own)
        string(APPEND joined "#define LLVMFuzzerTestOneInput corvane_fuzz_${name}\n#include \"${source}\"\n#undef LLVMFuzzerTestOneInput\n")
      endforeach()
    else()
      set_source_files_properties(${own} PROPERTIES COMPILE_DEFINITIONS LLVMFuzzerTestOneInput=corvane_fuzz_${name})
      list(APPEND sources ${own})
    endif()
    string(APPEND declarations "extern \"C\" int corvane_fuzz_${name}(const std::uint8_t*, std::size_t);\n")
    string(APPEND entries "    {\"${name}\", corvane_fuzz_${name}},\n")
  endforeach()
  set(table ${CMAKE_BINARY_DIR}/fuzz_targets.cpp)
  file(CONFIGURE OUTPUT ${table} CONTENT [=[
// Made by cmake/Corvane.cmake: the fuzz targets the seed driver can run.
#include "base/testing/fuzz.h"

${declarations}
std::span<const base::fuzz::Target> base::fuzz::targets() {
  static constexpr Target kTargets[] = {
${entries}  };
  return kTargets;
}
]=])
  if(CORVANE_UNITY)
    set(sources ${CMAKE_BINARY_DIR}/fuzz_targets_joined.cpp)
    file(CONFIGURE OUTPUT ${sources} CONTENT "${joined}" @ONLY)
  endif()
  add_executable(corvane_fuzz_seeds ${sources} ${table})
  target_link_libraries(corvane_fuzz_seeds PRIVATE corvane_options corvane_fuzz_driver ${deps})
  add_dependencies(corvane_tests corvane_fuzz_seeds)
  add_dependencies(corvane_fuzz corvane_fuzz_seeds)
endfunction()
