# The project's Python, Debian's (the presets point FindPython there): the
# release package's modules and the pytest suites run on it.
find_package(Python3 COMPONENTS Interpreter)

# The command that runs a module of the release package, MODULE ARGS...
# after it: the source tree is its path, and no bytecode is written into it.
set(python_module ${CMAKE_COMMAND} -E env PYTHONPATH=${PROJECT_SOURCE_DIR}
    PYTHONDONTWRITEBYTECODE=1 ${Python3_EXECUTABLE} -m)

if(Python3_FOUND)
  execute_process(COMMAND ${Python3_EXECUTABLE} -c "import pytest"
                  RESULT_VARIABLE no_pytest OUTPUT_QUIET ERROR_QUIET)
endif()
if(Python3_FOUND AND NOT no_pytest)
  set(have_pytest TRUE)
else()
  set(have_pytest FALSE)
endif()

# add_pytest(NAME FILE ARGS...): the test NAME, in which pytest runs the
# suite FILE, as pytest.ini has it, with the options ARGS that the top
# conftest.py takes, in temporary folders below this build folder. The
# options are also kept in pytest-suites/NAME.txt (the suite's path in the
# source, then one option a line), where a plain "python3 -m pytest" in the
# source tree takes them from.
function(add_pytest name file)
  add_test(NAME ${name}
           COMMAND ${python_module} pytest ${file}
                   --basetemp=${CMAKE_CURRENT_BINARY_DIR}/pytest-${name} ${ARGN})
  string(REGEX REPLACE "::.*" "" suite "${file}")
  file(RELATIVE_PATH suite ${PROJECT_SOURCE_DIR} ${suite})
  list(JOIN ARGN "\n" options)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/pytest-suites/${name}.txt
       CONTENT "${suite}\n${options}\n")
endfunction()

# require_python(WHAT MODULE...): stops the configuring, saying what to
# install, where Python or one of the MODULEs is missing, which WHAT needs.
function(require_python what)
  if(NOT Python3_FOUND)
    message(FATAL_ERROR "${what} needs Python 3, which is not installed: install Debian's "
            "python3 (scripts/test does)")
  endif()
  foreach(module ${ARGN})
    execute_process(COMMAND ${Python3_EXECUTABLE} -c "import ${module}"
                    RESULT_VARIABLE missing OUTPUT_QUIET ERROR_QUIET)
    if(missing)
      message(FATAL_ERROR "${Python3_EXECUTABLE} cannot import ${module}, which ${what} needs: "
              "install Debian's python3-${module} (scripts/test does), or configure with "
              "-DPython3_EXECUTABLE= a Python that has it")
    endif()
  endforeach()
endfunction()
