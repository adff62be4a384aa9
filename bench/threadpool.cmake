add_executable(threadpool ${CMAKE_CURRENT_LIST_DIR}/threadpool.cpp)
target_include_directories(threadpool PRIVATE ${CMAKE_SOURCE_DIR}/zarn/src)
target_link_libraries(threadpool PRIVATE bench-common zarn)
add_test(NAME bench-threadpool-quick COMMAND threadpool --quick)
