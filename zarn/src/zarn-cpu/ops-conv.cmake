# CPU operators: patch unfolding and folding, direct and transposed convolutions, pooling and
# resampling, window partition and relative positions, the outer product.
target_sources(zarn PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/ops-conv.cpp
    ${CMAKE_CURRENT_LIST_DIR}/im2col.cpp
    ${CMAKE_CURRENT_LIST_DIR}/conv.cpp
    ${CMAKE_CURRENT_LIST_DIR}/conv-transpose.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pool.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win.cpp
    ${CMAKE_CURRENT_LIST_DIR}/out-prod.cpp
)
