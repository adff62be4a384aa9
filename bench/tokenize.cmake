add_executable(tokenize ${CMAKE_CURRENT_LIST_DIR}/tokenize.cpp)
target_include_directories(tokenize PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tokenize PRIVATE vomba-test-kit bench-common vomba zarn)
add_test(NAME bench-tokenize-quick COMMAND tokenize --quick --threads 1)
