# The server layer uses the platform layer directly (runtime folder, names of this PC).
target_link_libraries(k7_server PUBLIC platform)
target_link_libraries(k7_server PUBLIC pam)
