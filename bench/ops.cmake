add_executable(ops ${CMAKE_CURRENT_LIST_DIR}/ops.cpp)
target_link_libraries(ops PRIVATE bench-common zarn)
add_test(NAME bench-ops-quick COMMAND ops --quick)
