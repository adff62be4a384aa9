# vomba-quantize's conversion rates by thread count and its peak memory on a 1B model.
add_executable(quantize ${CMAKE_CURRENT_LIST_DIR}/quantize.cpp)
target_include_directories(quantize PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(quantize PRIVATE vomba-test-kit bench-common vomba zarn)
add_test(NAME bench-quantize-quick COMMAND quantize --quick)
