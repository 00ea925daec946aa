find_package(Qt6 REQUIRED COMPONENTS Test)
target_link_libraries(test_setup PRIVATE Qt6::Test PkgConfig::LIBZIP)
