# The driver tests also run the built k7sim program on a pty.
if(TARGET k7sim)
  add_dependencies(test_devicecomm k7sim)
endif()
