# The multimodal library: projector files, encoder graphs against the kit's reference, image
# preprocessing, and the multimodal context over a tiny text model.
vomba_test(test-mtmd SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-mtmd-encoder.cpp ${CMAKE_CURRENT_LIST_DIR}/test-mtmd-image.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test-mtmd-context.cpp ${CMAKE_CURRENT_LIST_DIR}/test-mtmd-media.cpp LIBS mtmd vomba-test-kit)
