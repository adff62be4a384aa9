# Graph results, inputs and building blocks.
list(APPEND VOMBA_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/vomba-graph.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vomba-graph-inputs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vomba-graph-attn.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vomba-graph-decoder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vomba-graph-recurrent.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vomba-graph-sampling.cpp
)
