# CPU backend runtime: kernels and conversions, threadpool, planner, compute loop, backend, matrix driver.
vomba_test(test-cpu-runtime-kernels SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-cpu-runtime-kernels.cpp LIBS zarn)
target_include_directories(test-cpu-runtime-kernels PRIVATE ${CMAKE_SOURCE_DIR}/zarn/src)
