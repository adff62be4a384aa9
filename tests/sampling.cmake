# Samplers reach the engine's internal sampler header beside the public API.
vomba_test(test-sampling SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-sampling.cpp LIBS vomba)
target_include_directories(test-sampling PRIVATE ${CMAKE_SOURCE_DIR}/src)

vomba_test(test-sampling-penalties SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-sampling-penalties.cpp LIBS vomba-test-kit vomba)
target_include_directories(test-sampling-penalties PRIVATE ${CMAKE_SOURCE_DIR}/src)

vomba_test(test-sampling-adaptive SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-sampling-adaptive.cpp LIBS vomba-test-kit vomba)
target_include_directories(test-sampling-adaptive PRIVATE ${CMAKE_SOURCE_DIR}/src)

vomba_test(test-sampling-graph SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-sampling-graph.cpp LIBS vomba)
target_include_directories(test-sampling-graph PRIVATE ${CMAKE_SOURCE_DIR}/src)
