# The end-to-end tests run the lines that the README which ships with the
# relay gives, read out of its text; the self-test runs on a machine that
# has only the test program, so that program carries the text itself.

# Run as a script, with README and HEADER set: writes HEADER, which holds
# README's text as shipped_readme_text.
if(CMAKE_SCRIPT_MODE_FILE)
  file(READ ${README} text)
  if(text MATCHES "\\)readme\"")
    message(FATAL_ERROR "${README} holds )readme\", which ends the string it is embedded in")
  endif()
  file(WRITE ${HEADER}
       "// The text of ${README}, made by cmake/shipped_readme.cmake.\n"
       "#pragma once\n"
       "inline constexpr char shipped_readme_text[] = R\"readme(${text})readme\";\n")
  return()
endif()

# add_shipped_readme(FILE) makes the target shipped_readme, whose header
# shipped_readme.h holds FILE's text. The header is written in the build,
# whenever FILE changes, so that FILE may be one that another folder writes.
function(add_shipped_readme readme)
  set(header ${CMAKE_CURRENT_BINARY_DIR}/shipped_readme/shipped_readme.h)
  add_custom_command(OUTPUT ${header}
    COMMAND ${CMAKE_COMMAND} -DREADME=${readme} -DHEADER=${header}
            -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    DEPENDS ${readme} ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    VERBATIM)
  add_custom_target(shipped_readme_header DEPENDS ${header})
  add_library(shipped_readme INTERFACE)
  target_include_directories(shipped_readme INTERFACE ${CMAKE_CURRENT_BINARY_DIR}/shipped_readme)
  add_dependencies(shipped_readme shipped_readme_header)
endfunction()
