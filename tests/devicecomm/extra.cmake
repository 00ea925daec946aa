# The driver tests also run the built k7sim program on a pty.
if(TARGET k7sim)
  add_dependencies(test_devicecomm k7sim)
endif()

# The minute-long live-logging run is disabled for the discovered tests and runs here alone.
add_test(NAME LiveLogTest.FullRateForOneMinute
         COMMAND test_devicecomm --gtest_also_run_disabled_tests
                 --gtest_filter=LiveLogTest.DISABLED_FullRateForOneMinute)
set_tests_properties(LiveLogTest.FullRateForOneMinute PROPERTIES
  LABELS "devicecomm;slow" TIMEOUT 300
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;K7_BUILD_DIR=${PROJECT_BINARY_DIR}")
