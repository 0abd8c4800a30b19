# Helpers shared by every folder of the project.

include(${CMAKE_CURRENT_LIST_DIR}/Unity.cmake)

# A library made of every C++ source below its folder (headers are found from the project root:
# #include "vesk/tstring.h").
function(pel_library name)
  cmake_parse_arguments(ARG "" "DIR" "EXCLUDE" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp ${ARG_DIR}/*.c)
  foreach(ex ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    pel_unity(${name} ${ARG_DIR})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  endif()
endfunction()

# The project's libraries `name` links, directly or through others.
function(pel_linked_libraries out name)
  set(seen "")
  set(todo ${name})
  while(todo)
    list(POP_FRONT todo lib)
    foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(deps ${lib} ${prop})
      foreach(dep ${deps})
        if(TARGET ${dep} AND NOT dep IN_LIST seen)
          get_target_property(imported ${dep} IMPORTED)
          if(NOT imported)
            list(APPEND seen ${dep})
            list(APPEND todo ${dep})
          endif()
        endif()
      endforeach()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Links a library target's dependencies whether it ended up STATIC or INTERFACE.
function(pel_link name)
  get_target_property(kind ${name} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(${name} INTERFACE ${ARGN})
  else()
    target_link_libraries(${name} PUBLIC ${ARGN})
  endif()
endfunction()

# The JSON library is the heaviest header we include; targets that use it widely precompile it.
function(pel_json_pch name)
  get_target_property(kind ${name} TYPE)
  if(NOT kind STREQUAL "INTERFACE_LIBRARY")
    target_precompile_headers(${name} PRIVATE <nlohmann/json.hpp> <string> <vector> <memory> <map>)
  endif()
endfunction()

# In the sanitizer build the tests' own code is compiled without optimisation and with
# AddressSanitizer alone: it is most of the build's compile time, and the undefined-behaviour
# checks roughly double what the address checks cost there (measured on the largest test
# compilations: 51 s with both, 35 s with the address checks alone, 30 s with neither). The code
# under test keeps its libraries' -O1 and both sanitizers, and every program links both runtimes.
function(pel_test_compile_options name)
  # GCC 12 at -O3 (a Release build with tests) takes the tests' `"p" + std::to_string(i)` for a copy
  # onto itself or past the largest object, and a vector made of two bytes and then grown for a
  # copy out of its bounds: false positives of that version's inlining. Every test runs under
  # AddressSanitizer in the sanitizer build, which sees a real overrun where it happens.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${name} PRIVATE -Wno-restrict -Wno-stringop-overflow -Wno-stringop-overread
                                           -Wno-array-bounds)
  endif()
  if(PELMORA_SANITIZE)
    pel_compile_sanitizers(${name} address)
    target_compile_options(${name} PRIVATE -O0)
  elseif(PELMORA_FUZZ)
    # The fuzzer's plain build runs the libraries' unit tests for glibc's heap checks only: their
    # own code needs no optimisation, and at -O2 it cost that build more than the fuzzer and the
    # libraries together.
    target_compile_options(${name} PRIVATE -O0)
  endif()
endfunction()

# Which sanitizers a target's own code is compiled with in the sanitizer build: "address" alone,
# or "none". Only the compilation changes: the target still links both runtimes.
function(pel_compile_sanitizers name keep)
  get_target_property(options ${name} COMPILE_OPTIONS)
  list(REMOVE_ITEM options -fno-sanitize-recover=undefined)
  if(keep STREQUAL "address")
    list(TRANSFORM options REPLACE "^-fsanitize=address,undefined$" "-fsanitize=address")
  elseif(keep STREQUAL "none")
    list(REMOVE_ITEM options -fsanitize=address,undefined)
  else()
    message(FATAL_ERROR "pel_compile_sanitizers: keep \"address\" or \"none\", not \"${keep}\"")
  endif()
  set_target_properties(${name} PROPERTIES COMPILE_OPTIONS "${options}")
endfunction()

# Besides the JSON library and GoogleTest, the headers most of those tests include: the standard
# ones and the framework's central ones (none of which includes the X11 headers, whose macros
# would reach every source). Measured on the 24 largest of these compilations: 12% less time.
set(PEL_TEST_PCH_HEADERS <fstream> <filesystem> <chrono> <thread> <atomic> <set> <mutex> <functional>
    <optional> <condition_variable> <sstream> <algorithm>
    "${CMAKE_SOURCE_DIR}/desk/testing/test.h" "${CMAKE_SOURCE_DIR}/desk/window/window.h"
    "${CMAKE_SOURCE_DIR}/desk/window/message.h" "${CMAKE_SOURCE_DIR}/libdispatch/src/dispatch.h"
    "${CMAKE_SOURCE_DIR}/zrkwebview/http/http-responses.h" "${CMAKE_SOURCE_DIR}/zrkwebview/app/app.h"
    "${CMAKE_SOURCE_DIR}/zrkwebview/plugin/plugin.h" "${CMAKE_SOURCE_DIR}/zrkwebview/window/window.h")

# The test executables that use the JSON library share one precompiled header with it and
# GoogleTest instead of building one each (about 100 MB and several seconds of CPU a target). A
# test that does not use the JSON library is better off without it: loading the header costs it
# more than parsing GoogleTest alone saves. GCC takes a precompiled header only when it was
# made with the same options and with the same definitions of the macros its headers test, so
# the target that makes it compiles as a test does: position-independent like an executable,
# the tests' optimisation, and the usage requirements of the framework library, whose
# definitions (Poco's feature macros among them) the system headers test. A test whose options
# differ is told so by -Winvalid-pch, which CMake passes.
function(pel_test_json_pch name)
  if(NOT TARGET pel_test_pch)
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pel_test_pch.cpp CONTENT "// The tests' shared precompiled header.\n")
    add_library(pel_test_pch OBJECT ${CMAKE_BINARY_DIR}/pel_test_pch.cpp)
    set_target_properties(pel_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(pel_test_pch PRIVATE -fPIE)
    target_link_libraries(pel_test_pch PRIVATE zrkbrowser GTest::gtest Threads::Threads)
    pel_test_compile_options(pel_test_pch)
    target_precompile_headers(pel_test_pch PRIVATE <nlohmann/json.hpp> <string> <vector> <memory> <map>
                                                   <gtest/gtest.h> ${PEL_TEST_PCH_HEADERS})
  endif()
  target_precompile_headers(${name} REUSE_FROM pel_test_pch)
endfunction()

# A GoogleTest program registered with ctest as one test.
#   pel_add_test(NAME name SOURCES a.cpp b.cpp LIBS vesk LABELS unit [NO_MAIN] [STANDALONE]
#                [JSON_PCH] [TIMEOUT s] [DEPENDS targets...])
# Unless it has a main of its own (NO_MAIN) or asks for an executable of its own (STANDALONE: the
# folder then sets properties of the target `name`), the test's sources are built into a shared
# executable with every other test of the same libraries, several sources a compilation (see
# pel_make_test_groups); its ctest entry runs only the tests of its own sources. DEPENDS names
# targets that must be built before the test runs.
function(pel_add_test)
  cmake_parse_arguments(ARG "NO_MAIN;JSON_PCH;STANDALONE" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;DEPENDS" ${ARGN})
  # A source that defines what a process has once (the sanitizers' hooks, a global test
  # environment) keeps its executable.
  foreach(src ${ARG_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    if(EXISTS ${abs})
      # ... or that looks for its executable by name.
      file(STRINGS ${abs} process_wide REGEX "extern[ \t]+\"C\"|AddGlobalTestEnvironment|\"${ARG_NAME}"
           LIMIT_COUNT 1)
      if(process_wide)
        set(ARG_STANDALONE TRUE)
      endif()
    endif()
  endforeach()
  if(PELMORA_TEST_GROUPS AND NOT ARG_NO_MAIN AND NOT ARG_STANDALONE)
    pel_group_test_sources(group "${ARG_LIBS}" "${ARG_JSON_PCH}" "${ARG_DEPENDS}" ${ARG_SOURCES})
    add_test(NAME ${ARG_NAME} COMMAND ${group})
    set_property(GLOBAL PROPERTY PEL_TEST_COMMAND_${ARG_NAME} ${group})
    set(relative "")
    foreach(src ${ARG_SOURCES})
      get_filename_component(abs ${src} ABSOLUTE)
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
      list(APPEND relative ${rel})
    endforeach()
    list(JOIN relative "," relative)
    set(entry_env "PEL_TEST_SOURCES=set:${relative}")
  else()
    pel_test_executable(${ARG_NAME} "${ARG_LIBS}" "${ARG_NO_MAIN}" "${ARG_JSON_PCH}" ${ARG_SOURCES})
    foreach(src ${ARG_SOURCES})
      pel_test_source_definitions(${src} ${CMAKE_CURRENT_SOURCE_DIR})
    endforeach()
    if(ARG_DEPENDS)
      add_dependencies(${ARG_NAME} ${ARG_DEPENDS})
    endif()
    add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME})
    set(entry_env "")
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  pel_test_entry_properties(${ARG_NAME} "${ARG_LABELS}" ${ARG_TIMEOUT} "${entry_env}")
endfunction()

# Tests and benchmarks that stand on the platform layer also get its test controller
# (desk_testing: desk/testing/test.h), which the program never links.
function(pel_link_desk_testing target)
  if(NOT TARGET desk_testing)
    return()
  endif()
  foreach(lib ${ARGN})
    if(lib STREQUAL "desk")
      target_link_libraries(${target} PRIVATE desk_testing)
      return()
    endif()
    if(TARGET ${lib})
      pel_linked_libraries(deps ${lib})
      if("desk" IN_LIST deps)
        target_link_libraries(${target} PRIVATE desk_testing)
        return()
      endif()
    endif()
  endforeach()
endfunction()

# The executable of one test or of a group of tests: GoogleTest, its own main unless `no_main`,
# the tests' include folders, and the shared precompiled header where `json_pch` asks for it.
function(pel_test_executable name libs no_main json_pch)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE ${libs} GTest::gtest GTest::gmock Threads::Threads)
  pel_link_desk_testing(${name} ${libs})
  if(NOT no_main)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests
                                             ${CMAKE_BINARY_DIR}/generated)
  pel_test_compile_options(${name})
  if(json_pch)
    pel_test_json_pch(${name})
  endif()
endfunction()

# Whether a test source names its own folders (PEL_TEST_SOURCE_DIR, PEL_SOURCE_ROOT): only the
# sources that do are given them, so every other source compiles to the same command in any
# checkout and a compiler cache can share it between them.
function(pel_test_source_uses_folders out src)
  get_filename_component(abs ${src} ABSOLUTE)
  set(uses "")
  if(EXISTS ${abs})
    file(STRINGS ${abs} uses REGEX "PEL_SOURCE_ROOT|PEL_TEST_SOURCE_DIR|zrkmenu/common\\.h"
         LIMIT_COUNT 1)
  endif()
  if(uses)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

function(pel_test_source_definitions src dir)
  pel_test_source_uses_folders(uses ${src})
  if(uses)
    set_property(SOURCE ${src} APPEND PROPERTY COMPILE_DEFINITIONS
                 PEL_TEST_SOURCE_DIR="${dir}" PEL_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")
  endif()
endfunction()

function(pel_test_entry_properties name labels timeout entry_env)
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout})
  # Without timings from an earlier run (a clean CI checkout) ctest starts the entries of highest
  # COST first: the browser tests are the long ones, and started last they would run alone.
  if("browser" IN_LIST labels)
    set_tests_properties(${name} PROPERTIES COST 60)
  endif()
  # Making a window warms the menu text up, and the font caches that leaves are kept for the life
  # of the process. A test that sets its own environment replaces this one.
  set_tests_properties(${name} PROPERTIES ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/desk/gfx/lsan.supp:print_suppressions=0")
  # Every test runs headless whatever the developer's DISPLAY says (a test's own ENVIRONMENT does
  # not replace this); the display tests start their own X servers and say so themselves. What
  # the program keeps between runs (registry, placements, caches, the browser's profile) goes to
  # a folder of the build tree, never into the developer's own.
  set(home ${CMAKE_BINARY_DIR}/test-home)
  file(MAKE_DIRECTORY ${home}/config ${home}/data ${home}/cache)
  set(mods "PELMORA_HEADLESS=set:1;XDG_CONFIG_HOME=set:${home}/config;XDG_DATA_HOME=set:${home}/data;XDG_CACHE_HOME=set:${home}/cache")
  if(entry_env)
    list(APPEND mods "${entry_env}")
  endif()
  set_tests_properties(${name} PROPERTIES ENVIRONMENT_MODIFICATION "${mods}")
endfunction()

# Makes the imported targets among those named that the current folder made (pkg-config modules,
# a package's components) visible in every folder.
function(pel_share_imported)
  foreach(lib ${ARGN})
    if(TARGET ${lib})
      get_target_property(imported ${lib} IMPORTED)
      get_target_property(global ${lib} IMPORTED_GLOBAL)
      get_target_property(made_in ${lib} SOURCE_DIR)
      if(imported AND NOT global AND made_in STREQUAL CMAKE_CURRENT_SOURCE_DIR)
        set_target_properties(${lib} PROPERTIES IMPORTED_GLOBAL TRUE)
      endif()
    endif()
  endforeach()
endfunction()

# Files a test source to the group of its libraries; `out` names the group's executable.
function(pel_group_test_sources out libs json_pch depends)
  # The executable is made in the top folder: the folder's own imported targets (pkg-config
  # modules) must be seen there.
  pel_share_imported(${libs})
  # One executable for the tests of a top folder (tests/desk, tests/zrkwebview, ...), with and
  # without the shared precompiled header; it links every library its tests name.
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX MATCH "^[^/]+/[^/]+" folder "${folder}")
  string(REGEX REPLACE "^tests/" "" folder "${folder}")
  string(REGEX REPLACE "[^A-Za-z0-9]+" "_" group "pel_tests_${folder}")
  if(json_pch)
    string(APPEND group "_json")
  endif()
  get_property(groups GLOBAL PROPERTY PEL_TEST_GROUPS)
  if(NOT group IN_LIST groups)
    set_property(GLOBAL APPEND PROPERTY PEL_TEST_GROUPS ${group})
    set_property(GLOBAL PROPERTY PEL_TEST_GROUP_${group}_PCH "${json_pch}")
  endif()
  set_property(GLOBAL APPEND PROPERTY PEL_TEST_GROUP_${group}_LIBS ${libs})
  if(depends)
    set_property(GLOBAL APPEND PROPERTY PEL_TEST_GROUP_${group}_DEPENDS ${depends})
  endif()
  foreach(src ${ARGN})
    get_filename_component(abs ${src} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY PEL_TEST_GROUP_${group}_SOURCES "${abs}")
    set_property(GLOBAL PROPERTY PEL_TEST_SOURCE_DIR_${abs} ${CMAKE_CURRENT_SOURCE_DIR})
  endforeach()
  set(${out} ${group} PARENT_SCOPE)
endfunction()

# Makes the shared test executables, once every test folder has filed its sources. Their sources
# are compiled several to a compilation: the headers all of them include first, then each source
# inside a namespace of its own, so one source's helpers, fixtures and using-directives never meet
# another's. A source that this cannot hold as it is (conditional compilation, extern "C",
# definitions in the project's own namespaces, macros it defines before an include) is compiled
# on its own, in the same executable.
function(pel_make_test_groups)
  get_property(groups GLOBAL PROPERTY PEL_TEST_GROUPS)
  set(per_unit ${PELMORA_TEST_UNITY_BATCH})
  foreach(group ${groups})
    get_property(libs GLOBAL PROPERTY PEL_TEST_GROUP_${group}_LIBS)
    get_property(json_pch GLOBAL PROPERTY PEL_TEST_GROUP_${group}_PCH)
    get_property(depends GLOBAL PROPERTY PEL_TEST_GROUP_${group}_DEPENDS)
    get_property(sources GLOBAL PROPERTY PEL_TEST_GROUP_${group}_SOURCES)
    list(REMOVE_DUPLICATES sources)
    list(REMOVE_DUPLICATES libs)
    set(alone "")
    set(wrapped "")
    set(claimed "")
    foreach(abs ${sources})
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
      list(APPEND claimed ${rel})
      pel_test_source_joins(joins ${abs})
      if(NOT joins OR NOT PELMORA_TEST_UNITY)
        list(APPEND alone ${abs})
      else()
        list(APPEND wrapped ${abs})
      endif()
    endforeach()
    pel_write_test_units(units index ${group} ${per_unit} ${wrapped})
    # The sources the namespaces cannot hold share compilations as the libraries' do, where
    # nothing of one can change what another means (cmake/unity-batches.mjs).
    if(PELMORA_TEST_UNITY)
      pel_batch_test_sources(batched alone ${group} ${index} ${alone})
      list(APPEND units ${batched})
    endif()
    foreach(abs ${alone})
      get_property(dir GLOBAL PROPERTY PEL_TEST_SOURCE_DIR_${abs})
      pel_test_source_definitions(${abs} ${dir})
    endforeach()
    # The main that picks an entry's tests is the same in every group: compiled once.
    if(NOT TARGET pel_test_group_main)
      add_library(pel_test_group_main OBJECT ${CMAKE_SOURCE_DIR}/tests/support/group_main.cpp)
      target_link_libraries(pel_test_group_main PRIVATE GTest::gtest)
      pel_test_compile_options(pel_test_group_main)
    endif()
    pel_test_executable(${group} "${libs}" TRUE "${json_pch}"
                        $<TARGET_OBJECTS:pel_test_group_main> ${units} ${alone})
    if(depends)
      list(REMOVE_DUPLICATES depends)
      add_dependencies(${group} ${depends})
    endif()
    # Every test of the executable belongs to one of the entries.
    list(JOIN claimed "," claimed)
    add_test(NAME ${group}_claims COMMAND ${group})
    pel_test_entry_properties(${group}_claims unit 60 "PEL_TEST_CLAIMED=set:${claimed}")
  endforeach()
endfunction()

# Runs the cases of a registered test that match `FILTER` (a GoogleTest filter) as a ctest entry
# of their own, `PART`, and leaves them out of the first entry: a slow case then runs beside the
# others instead of after them. Call it after the test's own properties are set; the new entry
# takes them over. COST (seconds, roughly) lets ctest start the slowest entries first.
#   pel_split_test(NAME rastcore_codec_test PART rastcore_codec_gif_test FILTER "Suite.Case*")
function(pel_split_test)
  cmake_parse_arguments(ARG "" "NAME;PART;FILTER;COST" "" ${ARGN})
  # A grouped test runs its group's executable (its sources are named in its environment).
  get_property(command GLOBAL PROPERTY PEL_TEST_COMMAND_${ARG_NAME})
  if(NOT command)
    set(command ${ARG_NAME})
  endif()
  add_test(NAME ${ARG_PART} COMMAND ${command} --gtest_filter=${ARG_FILTER})
  foreach(prop LABELS TIMEOUT ENVIRONMENT ENVIRONMENT_MODIFICATION PROCESSORS RESOURCE_LOCK)
    get_test_property(${ARG_NAME} ${prop} value)
    if(prop STREQUAL "ENVIRONMENT_MODIFICATION")
      list(FILTER value EXCLUDE REGEX "^GTEST_FILTER=")
    endif()
    if(value)
      set_property(TEST ${ARG_PART} PROPERTY ${prop} "${value}")
    endif()
  endforeach()
  get_test_property(${ARG_NAME} ENVIRONMENT_MODIFICATION mods)
  set(excluded "")
  foreach(mod ${mods})
    if(mod MATCHES "^GTEST_FILTER=set:-(.*)$")
      set(excluded "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(FILTER mods EXCLUDE REGEX "^GTEST_FILTER=")
  if(excluded)
    set(excluded "${excluded}:${ARG_FILTER}")
  else()
    set(excluded "${ARG_FILTER}")
  endif()
  list(APPEND mods "GTEST_FILTER=set:-${excluded}")
  set_property(TEST ${ARG_NAME} PROPERTY ENVIRONMENT_MODIFICATION "${mods}")
  if(ARG_COST)
    set_property(TEST ${ARG_PART} PROPERTY COST ${ARG_COST})
  endif()
endfunction()

# A Google Benchmark executable (built, never run by ctest), or with PELMORA_BENCH_LINK off only
# its objects.
function(pel_add_bench)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(PELMORA_BENCH_LINK)
    add_executable(${ARG_NAME} ${ARG_SOURCES})
  else()
    add_library(${ARG_NAME} OBJECT ${ARG_SOURCES})
    set_property(GLOBAL APPEND PROPERTY PEL_BENCH_OBJECTS ${ARG_NAME})
  endif()
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
  pel_link_desk_testing(${ARG_NAME} ${ARG_LIBS})
  target_include_directories(${ARG_NAME} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  # The sanitizer build only checks that the benchmarks still build and link; they are timed in
  # Release builds. Their own code is compiled plainly there: no optimisation, no line tables, no
  # instrumentation (the libraries they link keep theirs, and the link the sanitizers' runtime).
  # Where they are not linked, they are only checked (half the time of compiling them): no object
  # is written, so each build checks them again.
  if(PELMORA_SANITIZE)
    pel_compile_sanitizers(${ARG_NAME} none)
    target_compile_options(${ARG_NAME} PRIVATE -O0 -g0)
  endif()
  if(NOT PELMORA_BENCH_LINK)
    target_compile_options(${ARG_NAME} PRIVATE -O0 -g0 -fsyntax-only)
    # Its sources may be checked in the top folder (pel_bench_objects_target).
    pel_share_imported(${ARG_LIBS})
  endif()
endfunction()

# `pel_bench_objects` compiles every benchmark that is only compiled (PELMORA_BENCH_LINK off).
# With PELMORA_TEST_UNITY the benchmarks are checked as the tests are compiled: several sources
# to a compilation, each inside a namespace of its own, with its own target's definitions; a
# source that cannot be held so is checked alone, as its target is.
function(pel_bench_objects_target)
  get_property(objects GLOBAL PROPERTY PEL_BENCH_OBJECTS)
  if(NOT objects)
    return()
  endif()
  add_custom_target(pel_bench_objects)
  if(NOT PELMORA_TEST_UNITY)
    add_dependencies(pel_bench_objects ${objects})
    return()
  endif()
  set(wrapped "")
  set(libs "")
  set(folders "")
  foreach(bench ${objects})
    get_target_property(srcs ${bench} SOURCES)
    get_target_property(dir ${bench} SOURCE_DIR)
    get_target_property(definitions ${bench} COMPILE_DEFINITIONS)
    get_target_property(includes ${bench} INCLUDE_DIRECTORIES)
    get_target_property(links ${bench} LINK_LIBRARIES)
    set(joins TRUE)
    if(definitions MATCHES "\\$<" OR includes MATCHES "\\$<")
      set(joins FALSE)
    endif()
    set(absolute "")
    foreach(src ${srcs})
      get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${dir})
      pel_test_source_joins(ok ${abs})
      if(NOT ok)
        set(joins FALSE)
      endif()
      list(APPEND absolute ${abs})
    endforeach()
    if(NOT joins)
      add_dependencies(pel_bench_objects ${bench})
      continue()
    endif()
    foreach(abs ${absolute})
      if(definitions)
        set_property(GLOBAL PROPERTY PEL_UNIT_DEFINITIONS_${abs} ${definitions})
      endif()
      list(APPEND wrapped ${abs})
    endforeach()
    if(links)
      list(APPEND libs ${links})
    endif()
    if(includes)
      list(APPEND folders ${includes})
    endif()
  endforeach()
  # Batches of eight: the check runs last in its build, on every processor.
  pel_write_test_units(units index pel_bench_check 8 ${wrapped})
  if(NOT units)
    return()
  endif()
  list(REMOVE_DUPLICATES libs)
  list(REMOVE_DUPLICATES folders)
  add_library(pel_bench_check OBJECT EXCLUDE_FROM_ALL ${units})
  target_link_libraries(pel_bench_check PRIVATE ${libs})
  target_include_directories(pel_bench_check PRIVATE ${folders})
  target_compile_options(pel_bench_check PRIVATE -O0 -g0 -fsyntax-only)
  add_dependencies(pel_bench_objects pel_bench_check)
endfunction()

# Adds every folder below `root` that holds a CMakeLists.txt (tests/vesk/text, bench/crypto, ...).
# Folders in between hold none, so each group owns its own build file.
function(pel_add_subfolders root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${root}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l ${lists})
    get_filename_component(d ${l} DIRECTORY)
    add_subdirectory(${d})
  endforeach()
endfunction()

# Adds the sanitizer build's defaults (cmake/sanitizer_defaults.c) to every program defined in
# `dir` and the folders below it; called once all of them are defined.
function(pel_add_sanitizer_defaults dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(kind ${t} TYPE)
    if(kind STREQUAL "EXECUTABLE")
      target_sources(${t} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/sanitizer_defaults.c)
      set_source_files_properties(${CMAKE_SOURCE_DIR}/cmake/sanitizer_defaults.c TARGET_DIRECTORY ${t}
                                  PROPERTIES SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    pel_add_sanitizer_defaults(${sub})
  endforeach()
endfunction()
