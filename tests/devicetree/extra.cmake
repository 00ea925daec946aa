# The transfer tests run simulated controllers behind a real server in this process.
target_link_libraries(test_devicetree PRIVATE k7sim_lib)
# The host and port tests wait for the server's answers with QTest::qWaitFor.
target_link_libraries(test_devicetree PRIVATE Qt6::Test)
