# Key presses through the shortcut map need QTest.
find_package(Qt6 REQUIRED COMPONENTS Test)
target_link_libraries(test_views PRIVATE Qt6::Test)
