# Speculative decoding over HTTP against the real program.
if(TARGET vomba-server-lib)
    vomba_test(test-server-spec SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/test-server-spec.cpp
               LIBS vomba-test-server-kit vomba-server-lib)
endif()
