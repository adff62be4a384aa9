# The Responses, Anthropic Messages and transcription forms: conversions and bodies without a server.
if(TARGET vomba-server-lib)
    vomba_test(test-server-apis SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/test-server-apis.cpp LIBS vomba-server-lib)
endif()
