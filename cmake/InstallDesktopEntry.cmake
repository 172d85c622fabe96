# Run by `cmake --install`: writes the desktop entry with the executable's
# installed path, quoted by the desktop entry rules, for the prefix being
# installed into. Needs KEL_DESKTOP_TEMPLATE, KEL_DESKTOP_OUT and the names below.
set(exe "${CMAKE_INSTALL_PREFIX}/bin/kel-data")
string(REPLACE "%" "%%" exec "${exe}")
if(exe MATCHES "[ \t\n\"'\\\\><~|&;$*?#()`]")
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "`" "\\`" exec "${exec}")
  string(REPLACE "$" "\\$" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
# The value itself is a desktop entry string, whose backslashes are doubled.
string(REPLACE "\\" "\\\\" KEL_EXEC "${exec}")
configure_file("${KEL_DESKTOP_TEMPLATE}" "${KEL_DESKTOP_OUT}" @ONLY)
file(INSTALL "${KEL_DESKTOP_OUT}" DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications")
