# Language modules for the loader tests, built from tests/core/lang: one for this version and
# one for an older version, which the loader must skip.
set(k7_testlang_dir ${PROJECT_BINARY_DIR}/testlang)
foreach(spec "Tst|Testish|${PROJECT_VERSION}.0" "Old|Oldish|4.9.0.0")
  string(REPLACE "|" ";" parts "${spec}")
  list(GET parts 0 short)
  list(GET parts 1 lname)
  list(GET parts 2 lversion)
  add_library(k7_testlang_${short} MODULE ${PROJECT_SOURCE_DIR}/tests/core/lang/TestLang.cpp)
  set_target_properties(k7_testlang_${short} PROPERTIES PREFIX "" SUFFIX ".lng" OUTPUT_NAME "K7_${short}"
    LIBRARY_OUTPUT_DIRECTORY ${k7_testlang_dir} CXX_VISIBILITY_PRESET hidden)
  target_compile_options(k7_testlang_${short} PRIVATE ${K7_WARNINGS})
  target_compile_definitions(k7_testlang_${short} PRIVATE K7LNG_NAME=u"${lname}" K7LNG_NAME_UTF8="${lname}"
    K7LNG_VERSION="${lversion}" K7LNG_LIBRARY="K7_${short}")
  target_include_directories(k7_testlang_${short} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  add_dependencies(test_core k7_testlang_${short})
endforeach()
target_compile_definitions(test_core PRIVATE K7_TESTLANG_DIR="${k7_testlang_dir}")

# The nine language modules of the build, loaded by the loader tests.
if(TARGET k7_languages)
  add_dependencies(test_core k7_languages)
endif()
