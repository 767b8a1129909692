# Writes the self-test's README.txt from TEMPLATE into OUTPUT, with the
# oldest Windows that the test program EXE loads on, as the exe check
# (the command EXE_CHECK, with the KERNEL32 list) reads it from its imports.
execute_process(COMMAND ${EXE_CHECK} needs --kernel32 ${KERNEL32} ${EXE}
                OUTPUT_VARIABLE needs RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE)
if(failed)
  message(FATAL_ERROR "cannot tell which Windows ${EXE} needs")
endif()
separate_arguments(needs UNIX_COMMAND "${needs}")
list(POP_FRONT needs oldest)
set(selftest_windows "Windows ${oldest}")
set(selftest_not_on_xp "")
if(NOT oldest STREQUAL "XP")
  list(LENGTH needs count)
  list(JOIN needs ", " functions)
  if(count EQUAL 1)
    set(lacks "a function that it")
  else()
    set(lacks "functions that it")
  endif()
  string(CONCAT selftest_not_on_xp " The\ntest program does not load on Windows XP, which lacks "
         "${lacks}\nimports (${functions}); itm-relay itself runs on XP.")
endif()
# Configured first, so that the sentence's line ends get CR LF too.
file(READ ${TEMPLATE} text)
string(CONFIGURE "${text}" text @ONLY)
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT "${text}" @ONLY NEWLINE_STYLE CRLF)
