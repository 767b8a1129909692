# The READMEs count the payloads in words: as many as the test program runs.
# Run as: cmake -DPROGRAM=exe -DTEXTS=file=words;... -P this, where each
# file must hold its words with COUNT in place of the number.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${PROGRAM} --gtest_list_tests
                        --gtest_filter=*RelayPayload.ArrivesWholeAndInOrder/*
                OUTPUT_VARIABLE listing RESULT_VARIABLE failed TIMEOUT 60)
string(REGEX MATCHALL "\n  [^ \n]+" payloads "${listing}")
list(LENGTH payloads count)
set(words zero one two three four five six seven eight nine ten eleven twelve thirteen
    fourteen fifteen sixteen seventeen eighteen nineteen twenty)
if(failed OR count EQUAL 0 OR count GREATER 20)
  message(FATAL_ERROR "${PROGRAM} lists ${count} payloads (status ${failed})")
endif()
list(GET words ${count} word)
foreach(text IN LISTS TEXTS)
  string(REGEX REPLACE "=.*" "" file "${text}")
  string(REGEX REPLACE "^[^=]*=" "" said "${text}")
  string(REPLACE "COUNT" "${word}" said "${said}")
  file(READ ${file} held)
  string(REGEX REPLACE "[ \n]+" " " held "${held}")
  string(FIND "${held}" "${said}" at)
  if(at EQUAL -1)
    message(SEND_ERROR "${file} does not say \"${said}\", as the test program runs ${count} "
            "payloads")
  endif()
endforeach()
