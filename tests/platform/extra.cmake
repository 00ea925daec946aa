# Serial-line tests use the simulator's pty rig (socat).
if(TARGET k7sim_lib)
  target_link_libraries(test_platform PRIVATE k7sim_lib)
endif()
