# K7Setup and K7Remove. The library holds everything but the programs' main files.
get_target_property(k7_setup_srcs k7_setup SOURCES)
list(FILTER k7_setup_srcs EXCLUDE REGEX "/main/[^/]*$")
set_target_properties(k7_setup PROPERTIES SOURCES "${k7_setup_srcs}")

# The system files the installer writes, from packaging/.
qt_add_resources(k7_setup k7_setup_files PREFIX /k7setup BASE ${PROJECT_SOURCE_DIR}/packaging FILES
  ${PROJECT_SOURCE_DIR}/packaging/k7tool-server.service
  ${PROJECT_SOURCE_DIR}/packaging/dbus/org.k7tool.K7Tool.conf
  ${PROJECT_SOURCE_DIR}/packaging/pam.d/k7tool
  ${PROJECT_SOURCE_DIR}/packaging/udev/60-k7tool.rules.in)

# Settings of the build: the publisher shown in the uninstall entry, and the USB ids
# ("vid:pid", hex, comma separated) of the controllers' USB-serial adapter for the udev rule.
set(K7_PUBLISHER "Ostrel" CACHE STRING "Publisher named in the uninstall entry")
set(K7_ADAPTER_USB_IDS "" CACHE STRING "USB ids (vid:pid) of the controllers' USB-serial adapter")
target_compile_definitions(k7_setup PRIVATE K7SETUP_PUBLISHER="${K7_PUBLISHER}"
  K7SETUP_ADAPTER_USB_IDS="${K7_ADAPTER_USB_IDS}")

foreach(prog K7SetupProgram K7Remove k7_mkpayload)
  if(prog STREQUAL "K7SetupProgram")
    set(main ${dir}/main/K7SetupMain.cpp)
  elseif(prog STREQUAL "K7Remove")
    set(main ${dir}/main/K7RemoveMain.cpp)
  else()
    set(main ${dir}/main/K7MakePayload.cpp)
  endif()
  add_executable(${prog} ${main})
  target_compile_options(${prog} PRIVATE ${K7_WARNINGS})
  target_link_libraries(${prog} PRIVATE k7_setup)
endforeach()
