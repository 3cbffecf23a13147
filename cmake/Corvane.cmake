# Build helpers shared by every module.

add_library(corvane_warnings INTERFACE)
target_compile_options(corvane_warnings INTERFACE -Wall -Wextra -Wpedantic)
# A warning in the project's own code fails the build (third-party headers
# come from system include directories, whose warnings are not reported).
if(CORVANE_WERROR)
  target_compile_options(corvane_warnings INTERFACE -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Asio's coroutine support needs this on g++ 12.
  target_compile_options(corvane_warnings INTERFACE -fcoroutines)
endif()
# GTK, GLib and Avahi bring -pthread (and with it _REENTRANT); every unit gets
# it, so the precompiled headers are valid for all of them.
target_compile_options(corvane_warnings INTERFACE -pthread)

# UBSan's alignment and null checks instrument every access and, on this
# coroutine-heavy code, double the sanitized build's compile time; a null
# access still stops under ASan, with its stack.
if(CORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=alignment,null -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=alignment,null)
  # Asio keeps freed coroutine frames and handlers for reuse on their thread,
  # where the sanitizer cannot see a late use of one.
  add_compile_definitions(BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING BOOST_ASIO_DISABLE_SMALL_BLOCK_RECYCLING)
endif()
if(CORVANE_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# lld links the big test binaries in a third of ld.bfd's time.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld CORVANE_HAS_LLD)
if(CORVANE_HAS_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Asio with C++20 coroutines, for every library that uses it; and the
# precompiled third-party headers (Asio, fmt, spdlog, and GoogleTest for the
# tests), parsed once per preset and reused by every target that is not built
# for fuzzing.
function(corvane_asio_target)
  if(NOT CORVANE_FUZZ AND NOT TARGET corvane_asio)
    add_library(corvane_asio INTERFACE)
    target_link_libraries(corvane_asio INTERFACE Boost::headers Threads::Threads)
    # g++ 12 inlines Asio's recycling allocator of awaitable frames (aligned_alloc)
    # and its operator delete (which frees it) into each coroutine and then pairs
    # them wrongly: a known false positive of -Wmismatched-new-delete. The
    # sanitized build turns the recycling off and keeps the warning.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT CORVANE_SANITIZE)
      target_compile_options(corvane_asio INTERFACE -Wno-mismatched-new-delete)
    endif()

    set(heavy
      <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
      <boost/asio/deferred.hpp> <boost/asio/detached.hpp> <boost/asio/experimental/awaitable_operators.hpp>
      <boost/asio/experimental/parallel_group.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp>
      <boost/asio/ip/udp.hpp> <boost/asio/read.hpp> <boost/asio/redirect_error.hpp> <boost/asio/steady_timer.hpp>
      <boost/asio/strand.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/use_future.hpp> <boost/asio/write.hpp>
      ${PROJECT_SOURCE_DIR}/src/base/fmt.hpp <fmt/format.h> <spdlog/spdlog.h>
      <functional> <map> <memory> <mutex> <optional> <string> <variant> <vector>)
    add_library(corvane_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
    target_link_libraries(corvane_pch PRIVATE corvane_warnings corvane_asio fmt::fmt spdlog::spdlog)
    target_precompile_headers(corvane_pch PRIVATE ${heavy})
    add_library(corvane_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
    target_link_libraries(corvane_test_pch PRIVATE corvane_warnings corvane_asio fmt::fmt spdlog::spdlog
                                                   GTest::gmock)
    target_precompile_headers(corvane_test_pch PRIVATE ${heavy} <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endfunction()

# The precompiled headers for a target of this build (not for fuzzing).
function(corvane_use_pch name kind)
  if(NOT CORVANE_FUZZ)
    target_precompile_headers(${name} REUSE_FROM ${kind})
  endif()
endfunction()

# Sources of a target are compiled a few to a unit: they share the work of
# instantiating the same templates (Asio, coroutines, the records), which is
# most of this code's compile time. A source that brings in a C library's
# headers (X11, GTK, Avahi) stays alone, as their macros and short global
# names would leak into the sources after it.
set(corvane_alone_pattern
    "#include [<\"](X11/|gtk/|gdk/|webkit2/|glib|gio/|avahi-|libnotify/|libayatana|xcb/)|#include \"[^\"]*(x_client|two_computers|e2e/road|xvfb|key_timing|x11|gtk_shell)[^\"]*\\.hpp\"")
function(corvane_unity name)
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  # In a unity source each .cpp is an included file, so g++ takes what it
  # defines (anonymous-namespace types, lambdas, the coroutine frames holding
  # them) for a header's, and -Wsubobject-linkage warns on every use of one
  # as a field. Compiled alone, the same sources do not warn.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_target_properties(${name} PROPERTIES UNITY_BUILD_CODE_BEFORE_INCLUDE
                                             "#pragma GCC diagnostic ignored \"-Wsubobject-linkage\"")
  endif()
  get_target_property(sources ${name} SOURCES)
  get_target_property(dir ${name} SOURCE_DIR)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} OUTPUT_VARIABLE path)
    if(EXISTS ${path})
      file(STRINGS ${path} alone REGEX "${corvane_alone_pattern}" LIMIT_COUNT 1)
      if(alone)
        set_source_files_properties(${source} TARGET_DIRECTORY ${name} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endif()
  endforeach()
endfunction()

# corvane_uses_programs(<target> <MACRO> <program> [<MACRO> <program> ...]):
# the target's code finds each program's path in MACRO, and the programs are
# built before it. Nothing happens where the preset does not build the target.
function(corvane_uses_programs name)
  if(NOT TARGET ${name})
    return()
  endif()
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs macro program)
    target_compile_definitions(${name} PRIVATE ${macro}="$<TARGET_FILE:${program}>")
    add_dependencies(${name} ${program})
  endwhile()
endfunction()

# corvane_module(<name> SOURCES ... [DEPS ...] [SANS_IO])
# One static library per module; SANS_IO modules are also built by the fuzz preset.
function(corvane_module name)
  cmake_parse_arguments(M "SANS_IO" "" "SOURCES;DEPS" ${ARGN})
  if(CORVANE_FUZZ AND NOT M_SANS_IO)
    return()
  endif()
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC corvane_warnings ${M_DEPS})
  corvane_unity(${name})
  # Sans-I/O code needs none of the heavy headers.
  if(NOT M_SANS_IO)
    corvane_use_pch(${name} corvane_pch)
  endif()
endfunction()

# corvane_test(<name> [RUNS_PROGRAMS] [LEAKS_UNCHECKED] SOURCES ... DEPS ...): a
# GoogleTest binary run by CTest. Unit tests are built only where
# CORVANE_UNIT_TESTS is on: the presets run them in the sanitized build alone,
# since compiling them for the optimised build as well cost as much again. A
# test that starts programs of its own (RUNS_PROGRAMS) is built in every build:
# some of its cases run only where the programs are optimised. LEAKS_UNCHECKED
# turns the sanitizer's leak check off for this binary alone, while a leak of
# its own is not mended yet.
function(corvane_test name)
  cmake_parse_arguments(T "RUNS_PROGRAMS;LEAKS_UNCHECKED" "" "SOURCES;DEPS" ${ARGN})
  if(CORVANE_FUZZ OR (NOT CORVANE_UNIT_TESTS AND NOT T_RUNS_PROGRAMS))
    return()
  endif()
  set(leaks)
  if(T_LEAKS_UNCHECKED)
    set(leaks ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=set:detect_leaks=0")
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock_main)
  corvane_use_pch(${name} corvane_test_pch)
  corvane_unity(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                       PROPERTIES ENVIRONMENT "CORVANE_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${leaks})
endfunction()

# corvane_multihost_test(<name> [SERIAL] TIMEOUT <s> SOURCES ... DEPS ...): a
# GoogleTest binary whose cases run in simulated computers (tests/testhost);
# registered in the default preset only, each case ended by CTest after <s>
# seconds; with SERIAL no other test runs beside a case.
function(corvane_multihost_test name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  set(serial)
  if(T_SERIAL)
    set(serial RUN_SERIAL TRUE)
  endif()
  if(CORVANE_FUZZ OR CORVANE_SANITIZE)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} corvane_testhost GTest::gmock_main)
  corvane_use_pch(${name} corvane_test_pch)
  corvane_unity(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                       PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "CORVANE_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${serial})
endfunction()

# corvane_by_hand(<target>): a program that no test of a sanitized build runs
# (the multi-host tests and the end-to-end roads run in the optimised build
# only); there it is built only when asked for by name, which keeps it out of
# the sanitized build's time in `make test`.
function(corvane_by_hand name)
  if(CORVANE_SANITIZE)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
endfunction()

# corvane_bench(<name> SOURCES ... DEPS ...): built with the project, run by hand.
function(corvane_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  if(CORVANE_FUZZ OR CORVANE_SANITIZE)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
  corvane_use_pch(${name} corvane_pch)
  corvane_unity(${name})
endfunction()

# corvane_fuzz(<name> SOURCES ... DEPS ... [CORPUS dir]): a libFuzzer target,
# run as a test for CORVANE_FUZZ_SECONDS.
function(corvane_fuzz name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT CORVANE_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
  set(args "-max_total_time=${CORVANE_FUZZ_SECONDS} -rss_limit_mb=2048 -malloc_limit_mb=512 -timeout=10 '${work}'")
  if(F_CORPUS)
    string(APPEND args " '${F_CORPUS}'")
  endif()
  add_test(NAME ${name} COMMAND sh -c "mkdir -p '${work}' && exec '$<TARGET_FILE:${name}>' ${args}")
endfunction()

# corvane_libraries_on_demand(<dir>): the static libraries under <dir> are
# built only for the programs and tests that link them, so that a build
# without the unit tests leaves out their fixtures too.
function(corvane_libraries_on_demand dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  endforeach()
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    corvane_libraries_on_demand(${child})
  endforeach()
endfunction()
