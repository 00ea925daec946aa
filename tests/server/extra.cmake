# The server process that the transport tests start and stop by pid.
add_executable(k7_test_netserver ${PROJECT_SOURCE_DIR}/tests/server/tools/NetServerMain.cpp)
target_compile_options(k7_test_netserver PRIVATE ${K7_WARNINGS})
target_link_libraries(k7_test_netserver PRIVATE server)
# The test program speaks to servers in other processes.
add_dependencies(test_server k7_test_netserver)
target_compile_definitions(test_server PRIVATE
  K7_NETSERVER_PATH="$<TARGET_FILE:k7_test_netserver>")
target_link_libraries(test_server PRIVATE k7unit_lib)
# The port mirror's tests again, with the mirror itself built under AddressSanitizer: its
# record queue hands out views into queue elements, and a read after pop_front is only seen
# this way. The object file takes precedence over the library's copy of the mirror.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS -fsanitize=address)
set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=address)
check_cxx_source_compiles("int main() { return 0; }" K7_HAVE_ASAN)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(K7_HAVE_ASAN)
  add_executable(test_server_asan
    ${PROJECT_SOURCE_DIR}/tests/server/DevicePortMirrorTest.cpp
    ${PROJECT_SOURCE_DIR}/src/server/DevicePortMirror.cpp)
  target_compile_options(test_server_asan PRIVATE ${K7_WARNINGS} -fsanitize=address -fno-omit-frame-pointer)
  target_link_options(test_server_asan PRIVATE -fsanitize=address)
  target_link_libraries(test_server_asan PRIVATE k7_testsupport server k7sim_lib k7unit_lib GTest::gtest GTest::gmock)
  target_compile_definitions(test_server_asan PRIVATE
    K7_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/server/data"
    K7_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    K7_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(test_server_asan
    TEST_PREFIX "asan."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "server;unit;asan" TIMEOUT 300
               ENVIRONMENT "QT_QPA_PLATFORM=offscreen;K7_BUILD_DIR=${PROJECT_BINARY_DIR};ASAN_OPTIONS=detect_leaks=0")
endif()
