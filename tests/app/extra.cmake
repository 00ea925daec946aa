# The end-to-end backup runs the built simulator on a pty and reads the archive with the
# password of the device-image layer.
if(TARGET k7sim_lib)
  target_link_libraries(test_app PRIVATE k7sim_lib devicecomm)
  add_dependencies(test_app k7sim)
endif()
# The GUI in German needs the language modules beside the program.
if(TARGET k7_languages)
  add_dependencies(test_app k7_languages)
endif()
