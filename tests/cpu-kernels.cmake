vomba_test(test-cpu-kernels SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-cpu-kernels.cpp LIBS zarn)
target_include_directories(test-cpu-kernels PRIVATE ${CMAKE_SOURCE_DIR}/zarn/src)
vomba_test(test-cpu-kernels-sgemm SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-cpu-kernels-sgemm.cpp LIBS zarn)
target_include_directories(test-cpu-kernels-sgemm PRIVATE ${CMAKE_SOURCE_DIR}/zarn/src)
