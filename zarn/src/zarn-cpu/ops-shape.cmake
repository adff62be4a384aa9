# CPU operators: reductions and sorts, tiling and joining, fills, triangles and diagonals, padding,
# cyclic shifts, generated sequences and the Walsh-Hadamard transform.
target_sources(zarn PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/ops-shape.cpp
    ${CMAKE_CURRENT_LIST_DIR}/reduce.cpp
    ${CMAKE_CURRENT_LIST_DIR}/repeat.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pad.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fwht.cpp
)
