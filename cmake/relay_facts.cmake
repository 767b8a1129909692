# The relay's facts as src/relay_facts.h states them in C's spelling, for
# the texts that name them: pipe_name, relay_read_size, each status line as
# relay_line_NAME (NAME as the header names it, without RELAY_), and
# relay_status_lines, each line (without its line feed) with what it means,
# which README.md's table, the manual page and README.txt say, as tests hold.
# Run with -P, it needs RELAY_FACTS, the header's path.
if(NOT RELAY_FACTS)
  set(RELAY_FACTS ${PROJECT_SOURCE_DIR}/src/relay_facts.h)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${RELAY_FACTS})
endif()
file(STRINGS ${RELAY_FACTS} relay_facts REGEX "^#define RELAY_[A-Z_]+ ")

# What each status line means, by its name in the header. A ";" is written
# "\;", as a CMake list holds it.
set(relay_status_meanings
    PIPE_HANDLE_OK "The pipe exists\; the tool can connect now."
    PIPE_HANDLE_NOT_OK
    "The pipe could not be created, most often because another itm-relay (or another program) already serves the name\; the program ends."
    CLIENT_CONNECTED "The tool has opened the pipe\; its text follows."
    CLIENT_CONNECTION_FAILED "Waiting for the tool failed\; the pipe is closed, and the program ends."
    SHUTTING_DOWN "The tool has closed the pipe (or the pipe broke)\; the program ends.")

set(relay_status_lines "")
foreach(fact IN LISTS relay_facts)
  if(fact MATCHES "^#define RELAY_PIPE_NAME \"(.*)\"$")
    string(REPLACE "\\\\" "\\" pipe_name "${CMAKE_MATCH_1}")
  elseif(fact MATCHES "^#define RELAY_READ_SIZE ([0-9]+)$")
    set(relay_read_size ${CMAKE_MATCH_1})
  elseif(fact MATCHES "^#define RELAY_([A-Z_]+) \"(.*)\\\\n\"$")
    set(line "${CMAKE_MATCH_2}")
    set(relay_line_${CMAKE_MATCH_1} "${line}")
    list(FIND relay_status_meanings ${CMAKE_MATCH_1} at)
    if(at EQUAL -1)
      message(FATAL_ERROR "src/relay_facts.h has the status line RELAY_${CMAKE_MATCH_1}, and "
              "cmake/relay_facts.cmake says nothing of what it means: add it there")
    endif()
    math(EXPR at "${at} + 1")
    list(GET relay_status_meanings ${at} meaning)
    string(REPLACE ";" "\\;" meaning "${meaning}")
    list(APPEND relay_status_lines "${line}" "${meaning}")
  endif()
endforeach()
if(NOT pipe_name OR NOT relay_read_size OR NOT relay_status_lines)
  message(FATAL_ERROR "${RELAY_FACTS} no longer states the pipe's name, the read size and the "
          "status lines as #define RELAY_...: mend cmake/relay_facts.cmake, which reads them")
endif()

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
unset(fact)
unset(line)
unset(meaning)
unset(at)
