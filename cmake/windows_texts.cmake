# How the texts of the Windows ZIPs are made, by release/ for the relay ZIP
# and by selftest/ for the self-test ZIP, each in its own build folder.

# Sets title_underline to the underline of the title of TEMPLATE, its first
# line, as configured: each README's title is underlined to its length,
# whatever the version.
function(underline_title_of template)
  file(STRINGS ${template} title LIMIT_COUNT 1)
  string(CONFIGURE "${title}" title @ONLY)
  string(LENGTH "${title}" length)
  string(REPEAT "=" ${length} underline)
  set(title_underline ${underline} PARENT_SCOPE)
endfunction()

# Writes TEMPLATE, configured, into OUTPUT with CR LF line ends, which
# Notepad shows properly on every Windows. It is configured before its line
# ends are set, so that the lines it fills in get CR LF too.
function(configure_for_windows template output)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${template})
  file(READ ${template} text)
  string(CONFIGURE "${text}" text @ONLY)
  file(CONFIGURE OUTPUT ${output} CONTENT "${text}" @ONLY NEWLINE_STYLE CRLF)
endfunction()

# Sets VARIABLE to README.txt's table of the status lines: each line, then
# what it means, wrapped beside it.
include(${CMAKE_CURRENT_LIST_DIR}/wrapped_text.cmake)
function(relay_status_table variable)
  set(table "")
  math(EXPR last "${relay_status_line_count} - 1")
  foreach(number RANGE ${last})
    relay_status_line(line meaning ${number})
    string(LENGTH "${line}" length)
    math(EXPR gap "26 - ${length}")
    string(REPEAT " " ${gap} spaces)
    string(REPEAT " " 28 indent)
    wrap_text(entry "  ${line}${spaces}" "${indent}" "${meaning}")
    string(APPEND table "${entry}\n")
  endforeach()
  string(REGEX REPLACE "\n$" "" table "${table}")
  set(${variable} "${table}" PARENT_SCOPE)
endfunction()

# Writes CHANGES.txt, the project's changelog; LICENSE.txt, its licence;
# and MINGW-W64-LICENSE.txt, the notices of NOTICES (names in
# cmake/notices/): each exe holds code of the mingw-w64 runtime, linked in
# statically, whose licences ask for their notices to go with the binary.
function(write_licences)
  configure_file(${PROJECT_SOURCE_DIR}/CHANGES.txt CHANGES.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(${PROJECT_SOURCE_DIR}/LICENSE LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  set(text "")
  foreach(part ${ARGN})
    file(READ ${download_notices}/${part}.txt piece)
    string(APPEND text "${piece}\n\n")
  endforeach()
  string(STRIP "${text}" text)
  file(CONFIGURE OUTPUT MINGW-W64-LICENSE.txt CONTENT "${text}\n" @ONLY NEWLINE_STYLE CRLF)
endfunction()

# Sets OUTPUT to the texts of a ZIP that holds NAMES: each but the exe, in
# this build folder. Each ZIP unpacks into one folder named like the ZIP.
function(texts_of names output)
  list(FILTER names EXCLUDE REGEX "[.]exe$")
  list(TRANSFORM names PREPEND ${CMAKE_CURRENT_BINARY_DIR}/)
  set(${output} ${names} PARENT_SCOPE)
endfunction()
