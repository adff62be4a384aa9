add_executable(spec ${CMAKE_CURRENT_LIST_DIR}/spec.cpp)
target_include_directories(spec PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(spec PRIVATE vomba-test-kit bench-common common vomba zarn)
add_test(NAME bench-spec-quick COMMAND spec --quick --threads 2)
