# The end-to-end automatic backup runs two built servers, each with the built simulator on a pty,
# and compares the archives with the simulators' memories.
if(TARGET k7sim_lib)
  target_link_libraries(test_online PRIVATE k7sim_lib devicecomm)
  add_dependencies(test_online K7Tool k7sim)
endif()
# The dialog's tests wait for its answers with QTest.
find_package(Qt6 REQUIRED COMPONENTS Test)
target_link_libraries(test_online PRIVATE Qt6::Test)
