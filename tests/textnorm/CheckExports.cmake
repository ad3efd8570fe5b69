# Fails unless the shared library LIBRARY exports exactly the thirteen functions of the C
# interface: everything else is hidden, so callers cannot come to depend on it.
set(expected
  nemo_add_rule nemo_clear_rules nemo_free_string nemo_last_error nemo_normalize nemo_normalize_sentence
  nemo_normalize_sentence_with_options nemo_remove_rule nemo_rule_count nemo_tn_fst
  nemo_tn_normalize nemo_tn_normalize_sentence nemo_version)
execute_process(COMMAND nm -D --defined-only "${LIBRARY}" OUTPUT_VARIABLE table RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm could not read ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${table}")
set(exported)
foreach(line IN LISTS lines)
  # "<address> <type> <name>"; an upper-case type is a global symbol.
  if(line MATCHES "^[0-9a-f]+ [A-Z] (.+)$")
    list(APPEND exported "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT exported)
list(SORT expected)
if(NOT exported STREQUAL expected)
  message(FATAL_ERROR "exported: ${exported}\nexpected: ${expected}")
endif()
message(STATUS "exports the thirteen nemo_* functions only")
