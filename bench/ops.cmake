add_executable(ops ${CMAKE_CURRENT_LIST_DIR}/ops.cpp)
target_link_libraries(ops PRIVATE bench-common zarn)
# the grouped decode-attention kernel is called by name, apart from the operator
target_include_directories(ops PRIVATE ${CMAKE_SOURCE_DIR}/zarn/src)
add_test(NAME bench-ops-quick COMMAND ops --quick)
