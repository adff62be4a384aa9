# Generation through a context: needs the context, the vomba architecture and the reference forward pass.
vomba_test(test-sampling-generate SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-sampling-generate.cpp
                                          ${CMAKE_CURRENT_LIST_DIR}/fixtures/tiny-model.cpp
                                          ${CMAKE_CURRENT_LIST_DIR}/fixtures/reference-forward.cpp LIBS vomba)
target_include_directories(test-sampling-generate PRIVATE ${CMAKE_SOURCE_DIR}/src)
