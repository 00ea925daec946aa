# The value rules once more with the whole process under the "C" locale and under a German
# locale (decimal comma): the results must be the same.
foreach(lang C de_DE.UTF-8)
  string(REPLACE ".UTF-8" "" tag ${lang})
  add_test(NAME DynValue.UnderLocale_${tag} COMMAND test_views --gtest_filter=DynValue.*)
  set_tests_properties(DynValue.UnderLocale_${tag} PROPERTIES
    LABELS "views;unit"
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LANG=${lang};LC_ALL=${lang}")
endforeach()
# Key presses through the shortcut map need QTest.
find_package(Qt6 REQUIRED COMPONENTS Test)
target_link_libraries(test_views PRIVATE Qt6::Test)
# The device tree window's end-to-end test runs the simulator in process on a pty.
if(TARGET k7sim_lib)
  target_link_libraries(test_views PRIVATE k7sim_lib)
endif()
# The log options end-to-end test talks to the built K7Tool server.
if(TARGET K7Tool)
  add_dependencies(test_views K7Tool)
endif()
# The log path's end-to-end test uses the logging tests' controller helpers.
target_sources(test_views PRIVATE ${PROJECT_SOURCE_DIR}/tests/logging/LogTestSupport.cpp)
target_include_directories(test_views PRIVATE ${PROJECT_SOURCE_DIR}/tests/logging)
