# JSON schemas to ZBNF grammars.
list(APPEND COMMON_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/json-schema-to-grammar.cpp
    ${CMAKE_CURRENT_LIST_DIR}/json-schema-converter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/json-schema-rules.cpp)
