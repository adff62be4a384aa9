# CPU operators: copies and conversions, row gathers and scatters, fused attention.
target_sources(zarn PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/ops-copy.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cpy.cpp
    ${CMAKE_CURRENT_LIST_DIR}/get-rows.cpp
    ${CMAKE_CURRENT_LIST_DIR}/flash-attn.cpp
    ${CMAKE_CURRENT_LIST_DIR}/flash-attn-tiled.cpp
)
