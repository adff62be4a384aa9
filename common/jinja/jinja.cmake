# The template engine (namespace jinja).
list(APPEND COMMON_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ast.cpp
    ${CMAKE_CURRENT_LIST_DIR}/builtins.cpp
    ${CMAKE_CURRENT_LIST_DIR}/builtins-kinds.cpp
    ${CMAKE_CURRENT_LIST_DIR}/caps.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lexer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/parser.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runtime.cpp
    ${CMAKE_CURRENT_LIST_DIR}/string.cpp
    ${CMAKE_CURRENT_LIST_DIR}/value.cpp
)
