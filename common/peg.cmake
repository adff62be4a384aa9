# PEG parsers for model output and the code-point trie beneath them.
list(APPEND COMMON_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/trie.cpp
    ${CMAKE_CURRENT_LIST_DIR}/peg-internal.cpp
    ${CMAKE_CURRENT_LIST_DIR}/peg-parser.cpp
    ${CMAKE_CURRENT_LIST_DIR}/peg-parser-exec.cpp
    ${CMAKE_CURRENT_LIST_DIR}/peg-parser-json.cpp
    ${CMAKE_CURRENT_LIST_DIR}/peg-parser-zbnf.cpp)
