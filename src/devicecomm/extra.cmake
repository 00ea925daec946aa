# The image and archive code uses the data folder of the platform layer directly.
target_link_libraries(k7_devicecomm PUBLIC platform Qt6::Core)
