# Read by ctest after the discovered tests. These tests talk to the simulated controller through
# a pty under the protocol's fixed answer windows (the adapter's first byte within 32 ms); run
# beside the CPU-heavy tests of a parallel run, the pty can deliver later than that window.
# They run with no other test beside them.
set(k7_serial_tests
  BackupEndToEnd.ArchiveHoldsTheControllerBlockForBlock
  K7ComDetect.AdapterPortStartsWithKind7
  K7ComDetect.AnyKindOnAdapterPortIsKind7AndReads
  K7ComTransfer.ReadSelectWriteForEveryKind
  K7ComTransfer.FaultsEndInTheirResult)
foreach(t IN LISTS k7_serial_tests)
  set_tests_properties(${t} PROPERTIES RUN_SERIAL TRUE)
endforeach()
