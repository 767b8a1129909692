# The Linux install's manual page, itm-relay.1, written from
# man/itm-relay.1.in with the pipe's names and the status lines:
# manual_page is its path.
string(REGEX REPLACE "^.*\\\\" "" pipe_socket "${pipe_name}")
# roff's backslash is its escape, and its own is \e.
string(REPLACE "\\" "\\e" pipe_name_in_roff "${pipe_name}")
set(status_lines_in_roff "")
math(EXPR last "${relay_status_line_count} - 1")
foreach(number RANGE ${last})
  relay_status_line(line meaning ${number})
  string(APPEND status_lines_in_roff ".TP\n.B ${line}\n${meaning}\n")
endforeach()
string(REGEX REPLACE "\n$" "" status_lines_in_roff "${status_lines_in_roff}")
set(manual_page ${PROJECT_BINARY_DIR}/itm-relay.1)
configure_file(${PROJECT_SOURCE_DIR}/man/itm-relay.1.in ${manual_page} @ONLY)
unset(last)
unset(number)
unset(line)
unset(meaning)
