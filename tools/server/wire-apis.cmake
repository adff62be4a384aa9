# The Responses, Anthropic Messages and transcription forms of the server: request conversions and bodies.
# (Named to sort after server.cmake, which creates the library.)
target_sources(vomba-server-lib PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/server-convert.cpp)
