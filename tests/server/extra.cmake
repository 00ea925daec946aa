# The server process that the transport tests start and stop by pid.
add_executable(k7_test_netserver ${PROJECT_SOURCE_DIR}/tests/server/tools/NetServerMain.cpp)
target_compile_options(k7_test_netserver PRIVATE ${K7_WARNINGS})
target_link_libraries(k7_test_netserver PRIVATE server)
# The test program speaks to servers in other processes.
add_dependencies(test_server k7_test_netserver)
target_compile_definitions(test_server PRIVATE
  K7_NETSERVER_PATH="$<TARGET_FILE:k7_test_netserver>")
target_link_libraries(test_server PRIVATE k7unit_lib)
