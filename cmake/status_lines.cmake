# The relay's status lines, each with what it means: README.md's table of
# them and the manual page say the same, which a test holds. A ";" in a
# meaning is written "\;", as a CMake list holds it.
set(relay_status_lines
    "pipe handle ok" "The pipe exists\; the tool can connect now."
    "pipe handle not ok"
    "The pipe could not be created, most often because another itm-relay (or another program) already serves the name."
    "client connected" "The tool has opened the pipe\; its text follows."
    "client connection failed" "Waiting for the tool failed\; the pipe is closed again."
    "shutting down" "The tool has closed the pipe (or the pipe broke)\; the program ends.")

# relay_status_line(LINE MEANING N): the Nth line and what it means.
function(relay_status_line line meaning number)
  math(EXPR at "${number} * 2")
  list(GET relay_status_lines ${at} found)
  math(EXPR at "${at} + 1")
  list(GET relay_status_lines ${at} said)
  set(${line} "${found}" PARENT_SCOPE)
  set(${meaning} "${said}" PARENT_SCOPE)
endfunction()
list(LENGTH relay_status_lines relay_status_line_count)
math(EXPR relay_status_line_count "${relay_status_line_count} / 2")
