# The end-to-end polling test drives a simulated controller on a pty pair.
target_link_libraries(test_logging PRIVATE k7sim_lib)
target_link_libraries(test_logging PRIVATE k7unit_lib)
