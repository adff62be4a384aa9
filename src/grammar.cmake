list(APPEND VOMBA_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/vomba-grammar.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vomba-grammar-matcher.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vomba-sampler-grammar.cpp)
