# Generation through a context: needs the context, the vomba architecture and the reference forward pass.
vomba_test(test-sampling-generate SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-sampling-generate.cpp LIBS vomba-test-kit vomba)
target_include_directories(test-sampling-generate PRIVATE ${CMAKE_SOURCE_DIR}/src)
