add_executable(matmul ${CMAKE_CURRENT_LIST_DIR}/matmul.cpp)
target_link_libraries(matmul PRIVATE bench-common zarn)
# --form and --only forms call the CPU backend's kernel forms and interleaved layouts by name
target_include_directories(matmul PRIVATE ${CMAKE_SOURCE_DIR}/zarn/src)
add_test(NAME bench-matmul-quick COMMAND matmul --quick --threads 2)
add_test(NAME bench-matmul-quick-avx2 COMMAND matmul --quick --only rows1 --form avx2)
