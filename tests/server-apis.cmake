# The Responses, Anthropic Messages and transcription forms: conversions and bodies without a server,
# then the routes against the real program.
if(TARGET vomba-server-lib)
    vomba_test(test-server-apis SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/test-server-apis.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/server/test-server-apis-bodies.cpp
               LIBS vomba-server-lib)
    vomba_test(test-server-apis-http SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/test-server-apis-http.cpp
               LIBS vomba-test-server-kit vomba-server-lib)
endif()
