include_guard(GLOBAL)
# Sets VARIABLE to WORDS, wrapped by Python's textwrap to 74 columns as the
# Windows READMEs are: the first line starts with FIRST, each further one
# with CONTINUATION, and a word longer than a line stays whole.
function(wrap_text variable first continuation words)
  require_python("The Windows READMEs' lists")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PYTHONIOENCODING=utf-8 ${Python3_EXECUTABLE} -c
                          "import sys, textwrap; sys.stdout.write(textwrap.fill(sys.argv[3], 74, initial_indent=sys.argv[1], subsequent_indent=sys.argv[2], break_long_words=False, break_on_hyphens=False))"
                          "${first}" "${continuation}" "${words}"
                  OUTPUT_VARIABLE wrapped RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "Python's textwrap could not wrap \"${words}\"")
  endif()
  set(${variable} "${wrapped}" PARENT_SCOPE)
endfunction()
