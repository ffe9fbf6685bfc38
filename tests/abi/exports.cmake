# Checks that the dynamic symbol table of a module defines GetOperaters and
# no other symbol.
#   cmake -DNM=<nm> -DMODULE=<file> -P exports.cmake
execute_process(COMMAND ${NM} -D --defined-only ${MODULE}
  OUTPUT_VARIABLE symbols ERROR_VARIABLE error RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${MODULE}: ${error}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(found FALSE)
set(others "")
foreach(line IN LISTS lines)
  # "<address> <type> <name>"
  string(REGEX REPLACE "^[0-9A-Fa-f]* *[A-Za-z] +" "" name "${line}")
  if(name STREQUAL "GetOperaters")
    set(found TRUE)
  else()
    list(APPEND others "${name}")
  endif()
endforeach()
if(NOT found)
  message(FATAL_ERROR "${MODULE} does not export GetOperaters:\n${symbols}")
endif()
if(others)
  string(REPLACE ";" "\n  " others "${others}")
  message(FATAL_ERROR "${MODULE} exports more than GetOperaters:\n  ${others}")
endif()
message(STATUS "${MODULE} exports GetOperaters alone")
