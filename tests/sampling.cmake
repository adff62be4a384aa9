# Samplers reach the engine's internal sampler header beside the public API.
vomba_test(test-sampling SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-sampling.cpp LIBS vomba)
target_include_directories(test-sampling PRIVATE ${CMAKE_SOURCE_DIR}/src)
