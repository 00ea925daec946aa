# The automation objects answer D-Bus introspection with the interface files of dbus/.
file(GLOB k7_dbus_xml CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/dbus/*.xml)
qt_add_resources(k7_logging k7_logging_dbus PREFIX "/k7dbus" BASE ${CMAKE_CURRENT_LIST_DIR}/dbus FILES ${k7_dbus_xml})
