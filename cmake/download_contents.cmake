# What each Windows ZIP holds, stated here once, with the words that its
# README.txt gives each file: the install rules, the READMEs' lists, the
# install test and the ZIP check all take them from here.
include(${CMAKE_CURRENT_LIST_DIR}/wrapped_text.cmake)
set(relay_zip_files
    itm-relay.exe "the program"
    README.txt "this file"
    CHANGES.txt "what changed in each release"
    LICENSE.txt "the licence"
    MINGW-W64-LICENSE.txt "the licence of the mingw-w64 runtime code that itm-relay.exe holds")
set(selftest_zip_files
    itm-relay-tests.exe "the test program"
    run-tests.cmd "runs it against itm-relay.exe"
    README.txt "this file"
    CHANGES.txt "what changed in each release of itm-relay"
    LICENSE.txt "the licence of itm-relay"
    GOOGLETEST-LICENSE.txt "the licence of GoogleTest, which the test program is built with"
    MINGW-W64-LICENSE.txt
    "the licences of the mingw-w64 runtime and threads code that the test program holds")

# Sets NAMES_VARIABLE to the names of PAIRS (name, words, name, words, ...)
# and LISTING_VARIABLE to the README's list of them: a name column, and the
# words beside it, wrapped to 74 columns.
function(download_listing names_variable listing_variable)
  set(pairs ${ARGN})
  set(names "")
  set(width 0)
  while(pairs)
    list(POP_FRONT pairs name words)
    list(APPEND names ${name})
    string(LENGTH "${name}" length)
    if(length GREATER width)
      set(width ${length})
    endif()
  endwhile()
  math(EXPR indent "${width} + 4")
  string(REPEAT " " ${indent} continuation)
  set(listing "")
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs name words)
    string(LENGTH "${name}" length)
    math(EXPR padding "${width} - ${length} + 2")
    string(REPEAT " " ${padding} gap)
    wrap_text(entry "  ${name}${gap}" "${continuation}" "${words}")
    string(APPEND listing "${entry}\n")
  endwhile()
  string(REGEX REPLACE "\n$" "" listing "${listing}")
  set(${names_variable} ${names} PARENT_SCOPE)
  set(${listing_variable} "${listing}" PARENT_SCOPE)
endfunction()
if(WIN32)
  download_listing(relay_zip_names relay_zip_listing ${relay_zip_files})
  download_listing(selftest_zip_names selftest_zip_listing ${selftest_zip_files})
endif()

# The notices that each ZIP's MINGW-W64-LICENSE.txt carries, which the ZIP
# check requires of it, in notices/: the texts come from Debian's copyright
# file for mingw-w64; the GCC runtime that is linked in too asks for none,
# under its runtime library exception. Beside the runtime, the test program
# holds its number formatting (gdtoa) and its threads library, which
# GoogleTest uses.
set(download_notices ${CMAKE_CURRENT_LIST_DIR}/notices)
set(relay_notices mingw-w64-runtime)
set(selftest_notices mingw-w64-runtime mingw-w64-gdtoa mingw-w64-winpthreads)

# Each ZIP's name without .zip, and the Windows that the build is for.
if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(windows_arch x64)
  else()
    set(windows_arch x86)
  endif()
  set(package_name itm-relay-${PROJECT_VERSION}-windows-${windows_arch})
  set(selftest_name ${package_name}-selftest)
endif()
