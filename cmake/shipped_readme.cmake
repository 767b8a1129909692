# The end-to-end tests run the lines that the README which ships with the
# relay gives, read out of its text; the self-test runs on a machine that
# has only the test program, so that program carries the text itself.
# add_shipped_readme(FILE) makes the target shipped_readme, whose header
# shipped_readme.h holds FILE's text as shipped_readme_text.
function(add_shipped_readme readme)
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/shipped_readme)
  # A copy, so that an edit of the README configures again.
  configure_file(${readme} ${folder}/README COPYONLY)
  file(READ ${folder}/README text)
  if(text MATCHES "\\)readme\"")
    message(FATAL_ERROR "${readme} holds )readme\", which ends the string it is embedded in")
  endif()
  file(WRITE ${folder}/shipped_readme.h.new
       "// The text of ${readme}, made by cmake/shipped_readme.cmake.\n"
       "#pragma once\n"
       "inline constexpr char shipped_readme_text[] = R\"readme(${text})readme\";\n")
  configure_file(${folder}/shipped_readme.h.new ${folder}/shipped_readme.h COPYONLY)
  add_library(shipped_readme INTERFACE)
  target_include_directories(shipped_readme INTERFACE ${folder})
endfunction()
