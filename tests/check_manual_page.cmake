# The manual page's roff is clean to groff's every warning, it names the
# socket that the pipe's name makes, it shows each status line on a line of
# its own, and README.md's table gives each line with the meaning that the
# page gives it.
# Run as: cmake -DPAGE=itm-relay.1 -DREADME=README.md -DFACTS=relay_facts.cmake
#               -DRELAY_FACTS=relay_facts.h -P this
cmake_minimum_required(VERSION 3.25)
include(${FACTS})
execute_process(COMMAND groff -ww -z -man ${PAGE} RESULT_VARIABLE failed
                ERROR_VARIABLE warned)
if(failed OR NOT warned STREQUAL "")
  message(FATAL_ERROR "groff -ww -z -man ${PAGE} warns: ${warned}")
endif()
execute_process(COMMAND groff -man -Tutf8 -P-cbou ${PAGE} OUTPUT_VARIABLE shown
                RESULT_VARIABLE failed)
file(READ ${README} readme)
string(REGEX REPLACE "^.*\\\\" "" socket "${pipe_name}")
if(NOT shown MATCHES "@${socket}[ ,]")
  message(SEND_ERROR "the manual page does not name the socket @${socket}")
endif()
math(EXPR last "${relay_status_line_count} - 1")
foreach(number RANGE ${last})
  relay_status_line(line meaning ${number})
  if(failed OR NOT shown MATCHES "\n +${line}\n")
    message(SEND_ERROR "the manual page does not show \"${line}\" on a line of its own")
  endif()
  string(FIND "${readme}" "| `${line}` | ${meaning} |" at)
  if(at EQUAL -1)
    message(SEND_ERROR "README.md's table does not give \"${line}\" as \"${meaning}\"")
  endif()
endforeach()
