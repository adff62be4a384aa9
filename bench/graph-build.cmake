add_executable(graph-build ${CMAKE_CURRENT_LIST_DIR}/graph-build.cpp)
target_link_libraries(graph-build PRIVATE bench-common zarn)
add_test(NAME bench-graph-build-quick COMMAND graph-build --quick --threads 2)
