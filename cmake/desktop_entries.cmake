# Run by `cmake --install`: the desktop program's menu and autostart entries
# from client/*.desktop.in, with PB_ENTRY_PROGRAM (the installed program)
# as their Exec, into PB_ENTRY_BINARY/applications and .../autostart.
if(PB_ENTRY_PROGRAM MATCHES "^[A-Za-z0-9/._+-]+$")
  set(PB_EXEC "${PB_ENTRY_PROGRAM}")
elseif(NOT PB_ENTRY_PROGRAM MATCHES "[\"`$\\\\%\n]")
  # Blanks and the like are kept by quotes.
  set(PB_EXEC "\"${PB_ENTRY_PROGRAM}\"")
else()
  message(FATAL_ERROR "a desktop entry cannot name ${PB_ENTRY_PROGRAM}: choose a prefix without \", `, $, \\ or %")
endif()
configure_file(${PB_ENTRY_SOURCE}/pressbridge.desktop.in ${PB_ENTRY_BINARY}/applications/pressbridge.desktop @ONLY)
configure_file(${PB_ENTRY_SOURCE}/pressbridge-autostart.desktop.in ${PB_ENTRY_BINARY}/autostart/pressbridge.desktop @ONLY)
