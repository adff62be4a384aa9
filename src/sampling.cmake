# Samplers: the interface and chains, the truncation and temperature samplers, penalties and DRY, and the
# samplers with their own generator or target.
list(APPEND VOMBA_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/vomba-sampler.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vomba-sampler-basic.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vomba-sampler-penalties.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vomba-sampler-adaptive.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vomba-sampler-sample.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vomba-sampler-graph.cpp
)
