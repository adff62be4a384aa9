add_executable(sampler ${CMAKE_CURRENT_LIST_DIR}/sampler.cpp)
target_include_directories(sampler PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(sampler PRIVATE vomba-test-kit bench-common common vomba zarn)
add_test(NAME bench-sampler-quick COMMAND sampler --quick --threads 1)
