# CPU backend runtime: kernels and conversions, threadpool, planner, compute loop, backend, matrix driver.
vomba_test(test-cpu-runtime-vec SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-cpu-runtime-vec.cpp LIBS zarn)
target_include_directories(test-cpu-runtime-vec PRIVATE ${CMAKE_SOURCE_DIR}/zarn/src)

vomba_test(test-cpu-runtime SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-cpu-runtime.cpp LIBS zarn LABELS tsan)
target_include_directories(test-cpu-runtime PRIVATE ${CMAKE_SOURCE_DIR}/zarn/src)

# The same fusion cases with the switch turned off in the environment.
add_executable(test-cpu-runtime-nofusion ${CMAKE_CURRENT_LIST_DIR}/test-cpu-runtime.cpp)
target_link_libraries(test-cpu-runtime-nofusion PRIVATE zarn GTest::gtest GTest::gtest_main Threads::Threads)
target_include_directories(test-cpu-runtime-nofusion PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/zarn/src)
gtest_discover_tests(test-cpu-runtime-nofusion TEST_PREFIX nofusion. TEST_FILTER "cpu_compute.rms_norm_mul_fusion:cpu_sched.single_row_product_takes_the_scale_after_it:cpu_sched.single_row_products_take_their_low_rank_terms"
                     DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "ZARN_CPU_DISABLE_FUSION=1")

vomba_test(test-cpu-runtime-matmul SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-cpu-runtime-matmul.cpp LIBS zarn)
# the tests force the row walk of either processor kind
target_include_directories(test-cpu-runtime-matmul PRIVATE ${CMAKE_SOURCE_DIR}/zarn/src)
