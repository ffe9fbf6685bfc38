# Checks gen_db: the join of the generated tables has exactly the requested
# number of rows, including shifts without periods, null columns and Chinese
# names, and the master database names the company database.
#   cmake -DGEN_DB=<gen_db> -DSQLITE3=<sqlite3> -DWORK_DIR=<folder> -P gen_db_check.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

function(query db sql out)
  execute_process(COMMAND "${SQLITE3}" "${db}" "${sql}" OUTPUT_VARIABLE result
    RESULT_VARIABLE rc ERROR_VARIABLE error OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${sql}: ${error}")
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(expect db sql expected)
  query("${db}" "${sql}" result)
  if(NOT result STREQUAL expected)
    message(FATAL_ERROR "${sql}\n  gave \"${result}\", expected \"${expected}\"")
  endif()
endfunction()

set(join "SELECT NO001,NO002,NO003,NP002,NP003,NP004 FROM PALNO LEFT JOIN PALNP ON NO001=NP001")
foreach(rows 1 2 1000 4321)
  set(company "${WORK_DIR}/CO${rows}.db")
  execute_process(COMMAND "${GEN_DB}" --rows ${rows} --master "${WORK_DIR}/master.db" --code 07 "${company}"
    RESULT_VARIABLE rc ERROR_VARIABLE error)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gen_db --rows ${rows} failed: ${error}")
  endif()
  expect("${company}" "select count(*) from (${join})" "${rows}")
  expect("${WORK_DIR}/master.db" "select MB001 || ',' || MB003 from KVTMB" "07,CO${rows}")
endforeach()

# The larger database has the variety a benchmark needs.
set(company "${WORK_DIR}/CO4321.db")
foreach(check
    "select count(*) > 0 from PALNO where not exists (select 1 from PALNP where NP001 = NO001)"
    "select count(*) > 0 from PALNP where NP004 is null"
    "select count(*) > 0 from PALNO where NO003 is null"
    "select count(*) > 0 from PALNO where NO002 like '%班%'"
    "select count(*) > 0 from PALNO where NO002 like '%shift%'"
    "select max(length(NO002)) <= 20 from PALNO")
  expect("${company}" "${check}" "1")
endforeach()

# The same variant gives the same database.
execute_process(COMMAND "${GEN_DB}" --rows 4321 "${WORK_DIR}/again.db" OUTPUT_QUIET)
query("${company}" "select group_concat(NO001 || NO002 || ifnull(NO003, '-'), ';') from PALNO" first)
query("${WORK_DIR}/again.db" "select group_concat(NO001 || NO002 || ifnull(NO003, '-'), ';') from PALNO" second)
if(NOT first STREQUAL second)
  message(FATAL_ERROR "two runs of the same variant gave different shifts")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
