# What "cmake --install" puts under the prefix is exactly the installer's payload (component
# k7payload): the programs, the computer-wide settings file and the menu icon. The build
# stages it into setup/stage, packs it and appends it to the installer program: K7Setup in the
# build folder is the self-contained installer.
install(TARGETS K7Tool K7Remove RUNTIME DESTINATION bin COMPONENT k7payload)
# The language modules beside the program, where it looks for them.
install(TARGETS ${K7_LANGUAGE_TARGETS} LIBRARY DESTINATION bin PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE COMPONENT k7payload)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/k7tool.conf DESTINATION etc COMPONENT k7payload)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/k7tool.png DESTINATION share/k7tool COMPONENT k7payload)

set(k7_stage ${PROJECT_BINARY_DIR}/setup/stage)
set(k7_payload ${PROJECT_BINARY_DIR}/setup/payload.zip)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/K7Setup ${k7_payload}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${k7_stage}
  COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --prefix ${k7_stage} --component k7payload
  # K7Remove first: an installation that breaks off after it can always be removed.
  COMMAND k7_mkpayload ${k7_stage} ${k7_payload} $<TARGET_FILE:K7SetupProgram> ${PROJECT_BINARY_DIR}/K7Setup bin/K7Remove
  DEPENDS K7Tool K7Remove K7SetupProgram k7_mkpayload ${K7_LANGUAGE_TARGETS}
          ${PROJECT_SOURCE_DIR}/packaging/k7tool.conf ${PROJECT_SOURCE_DIR}/packaging/k7tool.png
  COMMENT "Packing the installer K7Setup"
  VERBATIM)
add_custom_target(k7_setup_package ALL DEPENDS ${PROJECT_BINARY_DIR}/K7Setup)
