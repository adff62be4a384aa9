# The tokenizers beside SPM and BPE: WordPiece, unigram, RWKV, PLaMo2, and the word and DNA k-mer cutters.
list(APPEND VOMBA_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/vomba-vocab-wpm.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vomba-vocab-ugm.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vomba-vocab-plamo2.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vomba-vocab-words.cpp
)
