# What the self-test's program, its launcher run-tests.cmd, its README and
# its check all rely on, stated here once.
#
# run-tests.cmd's exit statuses, by name. A self-test run of the test program
# ends with one of them plus self_test_verdict_offset, so that run-tests.cmd
# can tell its verdict from the status of a program that was ended from
# outside (1 on Windows, 0 under Wine) or that crashed.
set(self_test_statuses
    passed 0 failed 1 no_relay 2 name_held 3 incomplete 4 not_started 5 relay_refused 6
    no_verdict 7)
set(self_test_verdict_offset 100)

# Where the self-test looks for the relay when it is given no path, in turn:
# each place as a path from the self-test's folder, in which PACKAGE stands
# for the relay ZIP's name, and the words that its README gives the place.
set(self_test_relay_places
    itm-relay.exe "beside run-tests.cmd"
    ../PACKAGE/itm-relay.exe
    "in the folder PACKAGE beside this self-test's folder, where step 1 unpacks it"
    ../../PACKAGE/PACKAGE/itm-relay.exe
    "in PACKAGE\\PACKAGE one folder further up, where Extract All puts it"
    ../itm-relay.exe
    "loose in the folder that holds this self-test's folder, as when you drag itm-relay.exe out of the ZIP's window")

# The statuses as selftest/status_facts.cmake gives them; the places as
# PATH,..., for the check; and the header self_test_statuses.h, of the
# target self_test_statuses, for the program.
include(${CMAKE_CURRENT_LIST_DIR}/status_facts.cmake)
self_test_status_facts(${self_test_statuses})
string(CONCAT header "// run-tests.cmd's exit statuses, made by selftest/facts.cmake.\n#pragma once\n\n"
       "${self_test_status_lines}"
       "constexpr int self_test_verdict_offset = ${self_test_verdict_offset};\n")
set(self_test_place_list "")
set(pairs ${self_test_relay_places})
while(pairs)
  list(POP_FRONT pairs place words)
  list(APPEND self_test_place_list ${place})
endwhile()
list(JOIN self_test_place_list "\", \"" places)
string(APPEND header "inline const char *const self_test_relay_places[] = {\"${places}\"};\n")
list(JOIN self_test_place_list "," self_test_place_list)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/self_test_facts/self_test_statuses.h
     CONTENT "${header}")
add_library(self_test_statuses INTERFACE)
target_include_directories(self_test_statuses INTERFACE ${PROJECT_BINARY_DIR}/self_test_facts)
unset(header)
unset(pairs)
unset(place)
unset(places)
unset(words)

# Sets VARIABLE to the README's numbered list of the places, for the relay
# ZIP named PACKAGE.
include(${PROJECT_SOURCE_DIR}/cmake/wrapped_text.cmake)
function(self_test_places_listing variable package)
  set(listing "")
  set(pairs ${self_test_relay_places})
  set(number 0)
  while(pairs)
    list(POP_FRONT pairs place words)
    math(EXPR number "${number} + 1")
    string(REPLACE "PACKAGE" "${package}" words "${words}")
    wrap_text(entry "  ${number}. " "     " "${words}.")
    # Each place but the last ends in ";", which a CMake list would take apart.
    if(pairs)
      string(REGEX REPLACE "[.]$" ";" entry "${entry}")
    endif()
    string(APPEND listing "${entry}\n")
  endwhile()
  string(REGEX REPLACE "\n$" "" listing "${listing}")
  set(${variable} "${listing}" PARENT_SCOPE)
endfunction()
