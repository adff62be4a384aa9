add_executable(load ${CMAKE_CURRENT_LIST_DIR}/load.cpp)
target_include_directories(load PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/zarn/src)
target_link_libraries(load PRIVATE vomba-test-kit bench-common vomba zarn)
add_test(NAME bench-load-quick COMMAND load --quick --threads 2)
