# tests/unit_suites.cmake: read by ctest each time it starts (a TEST_INCLUDE_FILES entry of
# tests/): one entry per test suite of the unit-test program, unit.<suite>, running that suite
# alone, so that ctest runs the suites side by side. The suites are listed from the program
# itself, so a new test file or suite needs no change here. TESSERA_UNIT names the program,
# TESSERA_UNIT_TIMEOUT the deadline of each entry.
if(NOT EXISTS "${TESSERA_UNIT}")
  add_test(unit.not_built "${TESSERA_UNIT}")
  return()
endif()
execute_process(COMMAND "${TESSERA_UNIT}" --gtest_list_tests OUTPUT_VARIABLE listing
  RESULT_VARIABLE listed TIMEOUT 60)
if(NOT listed EQUAL 0)
  add_test(unit.list_tests "${TESSERA_UNIT}" --gtest_list_tests)
  return()
endif()
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # "Suite." or "Prefix/Suite." (parameterised), perhaps followed by a comment; tests are indented
  if(line MATCHES "^([^ ]+)\\.")
    set(suite "${CMAKE_MATCH_1}")
    add_test("unit.${suite}" "${TESSERA_UNIT}" "--gtest_filter=${suite}.*" --gtest_brief=1)
    set_tests_properties("unit.${suite}" PROPERTIES TIMEOUT "${TESSERA_UNIT_TIMEOUT}"
      LABELS unit)
  endif()
endforeach()
