# Vocabulary, tokenizers and the Unicode layer they stand on.
list(APPEND VOMBA_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/unicode.cpp
    ${CMAKE_CURRENT_LIST_DIR}/unicode-data.cpp
    ${CMAKE_CURRENT_LIST_DIR}/unicode-regex.cpp
)
list(APPEND VOMBA_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/vomba-vocab.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vomba-vocab-pre.cpp
)
