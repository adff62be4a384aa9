# PEG parsers (trie, builder, executor, value rules, arena JSON, grammar emission) and JSON-schema grammars;
# emitted grammars are checked in the engine's grammar parser and matcher.
vomba_test(test-peg
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/test-peg-trie.cpp
        ${CMAKE_CURRENT_LIST_DIR}/test-peg-parser.cpp
        ${CMAKE_CURRENT_LIST_DIR}/test-peg-values.cpp
        ${CMAKE_CURRENT_LIST_DIR}/test-peg-json.cpp
        ${CMAKE_CURRENT_LIST_DIR}/test-peg-zbnf.cpp
    LIBS common vomba zarn)
target_include_directories(test-peg PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/common)

vomba_test(test-json-schema
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/test-json-schema.cpp
        ${CMAKE_CURRENT_LIST_DIR}/test-json-schema-corpus.cpp
    LIBS common vomba zarn)
target_include_directories(test-json-schema PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/common)
