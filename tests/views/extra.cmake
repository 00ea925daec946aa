# The value rules once more with the whole process under a German locale (decimal comma):
# the results must not change.
add_test(NAME DynValue.UnderGermanLocale
         COMMAND test_views --gtest_filter=DynValue.*)
set_tests_properties(DynValue.UnderGermanLocale PROPERTIES
  LABELS "views;unit"
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LANG=de_DE.UTF-8;LC_ALL=de_DE.UTF-8")
