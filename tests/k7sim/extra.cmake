# The program tests start the built k7sim.
if(TARGET k7sim)
  add_dependencies(test_k7sim k7sim)
endif()
