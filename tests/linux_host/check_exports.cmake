# Fails unless the dynamic symbol table of LIBRARY defines exactly the sixteen exports.
set(expected
  TelvDacSet TelvDeInit TelvFanCountGet TelvFanDivisorGet TelvFanDivisorSet TelvFanLimitGet
  TelvFanLimitSet TelvInit TelvStatusGet TelvTempGet TelvTempLimitGet TelvTempLimitSet TelvVidGet
  TelvVoltGet TelvVoltLimitGet TelvVoltLimitSet)
execute_process(COMMAND nm -D --defined-only ${LIBRARY} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(found)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] +" "" symbol "${line}")
  list(APPEND found ${symbol})
endforeach()
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  get_filename_component(library_name ${LIBRARY} NAME)
  message(FATAL_ERROR "${library_name} defines:\n  ${found}\nexpected exactly:\n  ${expected}")
endif()
message(STATUS "${LIBRARY} defines exactly the sixteen exports")
