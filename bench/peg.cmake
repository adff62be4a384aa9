add_executable(peg ${CMAKE_CURRENT_LIST_DIR}/peg.cpp)
target_link_libraries(peg PRIVATE bench-common common)
add_test(NAME bench-peg-quick COMMAND peg --quick --threads 1)
