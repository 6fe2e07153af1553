# kalvor_test(name SOURCES ... LIBS ... [THREADED] [NETWORK] [TIMEOUT s])
#   One GoogleTest executable, registered as one CTest test.
#   THREADED: also run in the ThreadSanitizer build (label "threaded").
#   NETWORK:  opens sockets (DDS, multicast); the test command runs every test
#             inside a private network namespace, and such tests check it.
#             They share that namespace, its multicast groups and DDS domain 0
#             (the service's fixed domain), so they take turns under one
#             resource lock while the other tests run beside them (ctest -j).
#   Every suite runs in an IPC namespace of its own where the user may make one.
set(KALVOR_SANITIZER_DIR ${CMAKE_CURRENT_LIST_DIR}/sanitizers)
set(KALVOR_OWN_IPC ${CMAKE_CURRENT_LIST_DIR}/own-ipc-namespace.sh)
set(KALVOR_TEST_ENV
  "ASAN_OPTIONS=new_delete_type_mismatch=0:detect_leaks=1:abort_on_error=0:strict_string_checks=1"
  "LSAN_OPTIONS=suppressions=${KALVOR_SANITIZER_DIR}/lsan.supp:print_suppressions=0"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=${KALVOR_SANITIZER_DIR}/ubsan.supp"
  "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${KALVOR_SANITIZER_DIR}/tsan.supp"
  "QT_NO_GLIB=1")

function(kalvor_test name)
  cmake_parse_arguments(T "THREADED;NETWORK" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} kalvor_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  if(SANITIZER STREQUAL "thread")
    # Lets ThreadSanitizer see the ordering that Qt's locks and joins give.
    target_sources(${name} PRIVATE ${KALVOR_SANITIZER_DIR}/qt_sync_tsan.cpp)
    target_link_libraries(${name} PRIVATE Qt5::Core ${CMAKE_DL_LIBS})
  endif()
  set(labels "")
  if(T_THREADED)
    list(APPEND labels threaded)
  endif()
  if(T_NETWORK)
    list(APPEND labels network)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND sh ${KALVOR_OWN_IPC} $<TARGET_FILE:${name}> --gtest_color=no)
  set_tests_properties(${name} PROPERTIES
    LABELS "${labels}"
    TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "${KALVOR_TEST_ENV}"
    # No DDS profile or discovery server from the caller's environment.
    ENVIRONMENT_MODIFICATION "FASTRTPS_DEFAULT_PROFILES_FILE=unset:;FASTDDS_ENVIRONMENT_FILE=unset:;ROS_DISCOVERY_SERVER=unset:"
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  if(T_NETWORK)
    set_property(TEST ${name} PROPERTY RESOURCE_LOCK kalvor_network)
  endif()
endfunction()
