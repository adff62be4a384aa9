add_executable(quant ${CMAKE_CURRENT_LIST_DIR}/quant.cpp)
target_include_directories(quant PRIVATE ${CMAKE_SOURCE_DIR}/zarn/src)
target_link_libraries(quant PRIVATE bench-common zarn)
add_test(NAME bench-quant-quick COMMAND quant --quick)
