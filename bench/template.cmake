# Template rendering time against conversation length.
add_executable(template ${CMAKE_CURRENT_LIST_DIR}/template.cpp)
target_link_libraries(template PRIVATE bench-common common)
add_test(NAME bench-template-quick COMMAND template --quick --threads 1)
