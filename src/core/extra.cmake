# Built-in English texts and images, compiled into the core library as Qt resources.
file(GLOB k7_string_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/resources/strings/*.txt)
if(k7_string_files)
  qt_add_resources(k7_core k7_strings PREFIX /strings
    BASE ${PROJECT_SOURCE_DIR}/resources/strings FILES ${k7_string_files})
endif()
file(GLOB k7_icon_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/resources/icons/*.png)
if(k7_icon_files)
  qt_add_resources(k7_core k7_icons PREFIX /icons
    BASE ${PROJECT_SOURCE_DIR}/resources/icons FILES ${k7_icon_files})
endif()
