# The part data model runs in the server and in command-line jobs without a display:
# it uses QtCore and QtGui only.
target_link_libraries(k7_partdata PUBLIC Qt6::Core Qt6::Gui)
