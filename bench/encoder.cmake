# Image to embeddings of a SigLIP-sized encoder; CTest smoke-runs its --quick size.
add_executable(encoder ${CMAKE_CURRENT_LIST_DIR}/encoder.cpp)
target_link_libraries(encoder PRIVATE vomba-test-kit bench-common mtmd zarn)
add_test(NAME bench-encoder-quick COMMAND encoder --quick --threads 2)
