# Helpers shared by every area's CMakeLists.txt.

# Under ThreadSanitizer every process a test starts (the daemons among them)
# writes its reports to <this folder>/<test>.<pid>: a daemon's stderr is often
# read by nobody, and its exit status judged by nobody either.
set(VORN_TSAN_REPORTS ${CMAKE_BINARY_DIR}/tsan-reports)
if(VORN_TSAN)
  file(MAKE_DIRECTORY ${VORN_TSAN_REPORTS})
  # GLib's mutexes and conditions made visible to TSan (see the source).
  add_library(vorn_tsan_glib_sync OBJECT ${CMAKE_SOURCE_DIR}/common/sanitizer/tsan_glib_sync.cpp)
  target_compile_options(vorn_tsan_glib_sync PRIVATE -fsanitize=thread)
  # GLib's slice allocator hands blocks between threads through lists TSan
  # cannot see; plain malloc it can.
  set(VORN_TSAN_ENVIRONMENT "G_SLICE=always-malloc;")
endif()

# Sanitizers go on daemons, libraries and unit tests, never on a GStreamer
# plug-in or a library linked into one: gst-launch and gst-inspect cannot
# load a plug-in that needs the ASan runtime.
function(vorn_sanitize target)
  if(VORN_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  elseif(VORN_TSAN)
    target_compile_options(${target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=thread)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_libraries(${target} PRIVATE vorn_tsan_glib_sync ${CMAKE_DL_LIBS})
    endif()
  endif()
endfunction()

# vorn_add_gtest(<name> LABEL <label> SOURCES ... [LIBS ...] [ENVIRONMENT ...]
#                [FIXTURES ...] [RUN_SERIAL] [TIMEOUT seconds] [LAUNCHER command...]
#                [SHARDS count])
# One GoogleTest program, registered as one CTest test carrying the area label.
# LAUNCHER runs the program through a wrapper command (see vorn_add_bus_test).
# SHARDS splits its cases among that many CTest tests <name>_0, <name>_1 ...
# (GoogleTest's own sharding), which run side by side: "@SHARD@" in
# ENVIRONMENT becomes the shard's number, so each may get a board root of its
# own. VORN_TESTS_<name> names the CTest tests made.
function(vorn_add_gtest name)
  cmake_parse_arguments(T "RUN_SERIAL;NO_SANITIZE" "LABEL;TIMEOUT;SHARDS" "SOURCES;LIBS;ENVIRONMENT;FIXTURES;LAUNCHER" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE VORN_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VORN_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT T_NO_SANITIZE)
    vorn_sanitize(${name})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(NOT T_SHARDS)
    set(T_SHARDS 1)
  endif()
  set(tests)
  math(EXPR last_shard "${T_SHARDS} - 1")
  foreach(shard RANGE ${last_shard})
    if(T_SHARDS EQUAL 1)
      set(test_name ${name})
      set(shard_environment "")
    else()
      set(test_name ${name}_${shard})
      set(shard_environment ";GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${shard}")
    endif()
    string(REPLACE "@SHARD@" "${shard}" environment "${T_ENVIRONMENT}")
    list(APPEND tests ${test_name})
    add_test(NAME ${test_name} COMMAND ${T_LAUNCHER} $<TARGET_FILE:${name}>)
    # The board tools come from this build tree, wherever it lies.
    set_tests_properties(${test_name} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
      ENVIRONMENT "GST_PLUGIN_PATH=${VORN_PLUGIN_DIR};PATH=${CMAKE_SOURCE_DIR}/platform/bin:$ENV{PATH};VORN_SDCARD_LOCK=$<TARGET_FILE:vorn-sdcard-lock>;ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/lsan.supp:print_suppressions=0;UBSAN_OPTIONS=print_stacktrace=1;TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/tsan.supp:second_deadlock_stack=1:history_size=4:ignore_noninstrumented_modules=1:log_path=${VORN_TSAN_REPORTS}/${test_name};${VORN_TSAN_ENVIRONMENT}${environment}${shard_environment}")
    if(T_FIXTURES)
      set_tests_properties(${test_name} PROPERTIES FIXTURES_REQUIRED "${T_FIXTURES}")
    endif()
    if(T_RUN_SERIAL)
      set_tests_properties(${test_name} PROPERTIES RUN_SERIAL TRUE)
    endif()
  endforeach()
  set(VORN_TESTS_${name} ${tests} PARENT_SCOPE)
endfunction()

# vorn_add_bus_test(<name> <vorn_add_gtest arguments>...): a GoogleTest
# program that runs on a private D-Bus system bus of its own (started by
# tests/with-private-bus, which exports DBUS_SYSTEM_BUS_ADDRESS), so such
# tests run in parallel. Set VORN_BUS_CONFIG in ENVIRONMENT for another bus
# configuration.
function(vorn_add_bus_test name)
  vorn_add_gtest(${name} ${ARGN} LAUNCHER ${CMAKE_SOURCE_DIR}/tests/with-private-bus)
  set(VORN_TESTS_${name} ${VORN_TESTS_${name}} PARENT_SCOPE)
endfunction()

# vorn_add_benchmark(<name> SOURCES ... [LIBS ...]): a Google Benchmark program,
# built with the project and never run as a test.
function(vorn_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT VORN_BUILD_BENCHMARKS OR NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  # The common library carries the sanitizers when they are on; so must its users.
  vorn_sanitize(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# A GStreamer plug-in: a MODULE library in build/lib/gstreamer-1.0, unsanitized.
# NO_INSTALL for the platform stand-ins, which must never reach the board.
function(vorn_add_gst_plugin name)
  cmake_parse_arguments(P "NO_INSTALL" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS} PkgConfig::GST)
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${VORN_PLUGIN_DIR} PREFIX "lib")
  if(NOT P_NO_INSTALL)
    install(TARGETS ${name} LIBRARY DESTINATION ${VORN_INSTALL_PREFIX}/lib/gstreamer-1.0)
  endif()
endfunction()

# vorn_add_daemon(<name> MODULE <library> SOURCES ... LAYERS ... [LIBS ...])
# One daemon: its module as a static library (so that tests can link the
# handlers without the program), the program from main.cpp, the sanitizer
# options, the install rule, and the tests/ and bench/ folders beside it.
# LAYERS names the common layers the module uses; LIBS anything else.
function(vorn_add_daemon name)
  cmake_parse_arguments(D "" "MODULE" "SOURCES;LAYERS;LIBS" ${ARGN})
  add_library(${D_MODULE} STATIC ${D_SOURCES})
  target_link_libraries(${D_MODULE} PUBLIC ${D_LAYERS} ${D_LIBS})
  vorn_sanitize(${D_MODULE})

  add_executable(${name} main.cpp)
  target_link_libraries(${name} PRIVATE ${D_MODULE})
  vorn_sanitize(${name})
  install(TARGETS ${name} RUNTIME DESTINATION ${VORN_INSTALL_PREFIX}/bin)

  foreach(sub tests bench)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/CMakeLists.txt)
      add_subdirectory(${sub})
    endif()
  endforeach()
endfunction()
