add_executable(matmul ${CMAKE_CURRENT_LIST_DIR}/matmul.cpp)
target_link_libraries(matmul PRIVATE bench-common zarn)
add_test(NAME bench-matmul-quick COMMAND matmul --quick --threads 2)
# the interleaved layouts and their kernel forms, called directly
target_include_directories(matmul PRIVATE ${CMAKE_SOURCE_DIR}/zarn/src)
