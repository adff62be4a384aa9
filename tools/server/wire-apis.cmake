# The Responses, Anthropic Messages and transcription forms of the server: request conversions, bodies,
# event streams and their routes, with the token-count, control and template routes.
# (Named to sort after server.cmake, which creates the library.)
target_sources(vomba-server-lib PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/server-convert.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server-task-apis.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server-anthropic.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server-responses.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server-routes-apis.cpp)
