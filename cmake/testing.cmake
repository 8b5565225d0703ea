# Deadlines for the tests of a directory: call at the end of its CMakeLists, after its add_test
# calls; every test there without a TIMEOUT of its own gets `seconds`. (ctest's own default, set
# from DART_TESTING_TIMEOUT in the top CMakeLists, catches any test added after the call.)
function(tessera_test_deadlines seconds)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    get_test_property(${test} TIMEOUT timeout)
    if(NOT timeout)
      set_tests_properties(${test} PROPERTIES TIMEOUT ${seconds})
    endif()
  endforeach()
endfunction()
