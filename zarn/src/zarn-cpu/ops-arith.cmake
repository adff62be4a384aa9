# CPU operators: elementwise arithmetic and additions, normalisations, rotary embedding, softmax and
# masks, activations, gated linear units and the elementwise math family.
target_sources(zarn PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/ops-arith.cpp
    ${CMAKE_CURRENT_LIST_DIR}/binary-ops.cpp
    ${CMAKE_CURRENT_LIST_DIR}/add-ops.cpp
    ${CMAKE_CURRENT_LIST_DIR}/norm.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rope.cpp
    ${CMAKE_CURRENT_LIST_DIR}/softmax.cpp
    ${CMAKE_CURRENT_LIST_DIR}/activations.cpp
    ${CMAKE_CURRENT_LIST_DIR}/glu.cpp
    ${CMAKE_CURRENT_LIST_DIR}/unary-ops.cpp
)
