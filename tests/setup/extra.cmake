find_package(Qt6 REQUIRED COMPONENTS Test)
target_link_libraries(test_setup PRIVATE Qt6::Test PkgConfig::LIBZIP)

# The installer on the system's own places inside private namespaces (root only; skipped
# where namespaces cannot be had).
add_test(NAME StagedInstall.UnshareInstallServeBackupRemove
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/UnshareInstall.sh ${PROJECT_BINARY_DIR})
set_tests_properties(StagedInstall.UnshareInstallServeBackupRemove PROPERTIES
  LABELS "setup;integration;slow" SKIP_RETURN_CODE 77 TIMEOUT 600)
