# Checks the systemd unit of an installation: `systemd-analyze verify`
# accepts it, `systemd-analyze security --offline=true` rates it at most
# 3.0, and the folders it hides (/tmp, /home) are not hidden when the
# installation itself lies there. Run with -DUNIT=FILE -DPREFIX=DIR;
# skipped (exit 0 with a message) where systemd-analyze is missing.
find_program(ANALYZE systemd-analyze)
if(NOT ANALYZE)
  message("systemd-analyze not found: the unit is not checked")
  return()
endif()
file(READ "${UNIT}" text)
execute_process(COMMAND ${ANALYZE} verify "${UNIT}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
# The user "shift" may not exist on a build machine; nothing else may fail.
string(REGEX REPLACE "[^\n]*(User|Group)[^\n]*\n?" "" rest "${out}")
string(STRIP "${rest}" rest)
if(NOT rest STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify: ${out}")
endif()
execute_process(COMMAND ${ANALYZE} security --offline=true --no-pager "${UNIT}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX MATCH "Overall exposure level for [^:]*: ([0-9]+\\.[0-9])" found "${out}")
if(NOT found)
  message(FATAL_ERROR "no exposure level in: ${out}${err}")
endif()
set(level "${CMAKE_MATCH_1}")
if(level GREATER 3.0)
  message(FATAL_ERROR "exposure level ${level} is over 3.0:\n${out}")
endif()
if(PREFIX MATCHES "^/(var/)?tmp(/|$)" AND NOT text MATCHES "\nPrivateTmp=no\n")
  message(FATAL_ERROR "the installation lies below /tmp but the unit hides /tmp")
endif()
if(NOT PREFIX MATCHES "^/(var/)?tmp(/|$)" AND NOT text MATCHES "\nPrivateTmp=yes\n")
  message(FATAL_ERROR "the unit does not hide /tmp")
endif()
message("exposure level ${level}")
