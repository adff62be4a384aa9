add_executable(grammar ${CMAKE_CURRENT_LIST_DIR}/grammar.cpp)
target_include_directories(grammar PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(grammar PRIVATE vomba-test-kit bench-common vomba zarn)
add_test(NAME bench-grammar-quick COMMAND grammar --quick --threads 1)
