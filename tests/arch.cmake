# Every architecture as a row against the scalar reference of the fixture kit.
vomba_test(test-arch-table
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test-arch-table.cpp
            ${CMAKE_CURRENT_LIST_DIR}/arch-table-layer-variants.cpp
            ${CMAKE_CURRENT_LIST_DIR}/arch-table-norm-variants.cpp
            ${CMAKE_CURRENT_LIST_DIR}/arch-table-biased.cpp
            ${CMAKE_CURRENT_LIST_DIR}/arch-table-multimodal.cpp
            ${CMAKE_CURRENT_LIST_DIR}/arch-table-encoders.cpp
            ${CMAKE_CURRENT_LIST_DIR}/arch-table-draft.cpp
            ${CMAKE_CURRENT_LIST_DIR}/arch-table-moe.cpp
            ${CMAKE_CURRENT_LIST_DIR}/arch-table-latent.cpp
            ${CMAKE_CURRENT_LIST_DIR}/arch-table-compressed.cpp
            ${CMAKE_CURRENT_LIST_DIR}/arch-table-moe2.cpp
            ${CMAKE_CURRENT_LIST_DIR}/arch-table-recurrent.cpp
            ${CMAKE_CURRENT_LIST_DIR}/arch-table-delta.cpp
            ${CMAKE_CURRENT_LIST_DIR}/arch-table-rwkv.cpp
    LIBS vomba-test-kit vomba zarn)
# the latent rows read the pool's schedule of a token on several workers
target_include_directories(test-arch-table PRIVATE ${CMAKE_SOURCE_DIR}/zarn/src)
