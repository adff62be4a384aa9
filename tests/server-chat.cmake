# The chat road of the server: conversion, media, result state and bodies without a process; the
# chat routes and resumable streams over HTTP.
if(TARGET vomba-server-lib)
    vomba_test(test-server-chat-unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/test-server-chat-unit.cpp
               LIBS vomba-server-lib)
    target_include_directories(test-server-chat-unit PRIVATE ${CMAKE_CURRENT_LIST_DIR}/server)
endif()
if(TARGET vomba-server-lib)
    vomba_test(test-server-chat SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/test-server-chat.cpp
               LIBS vomba-test-server-kit vomba-server-lib)
endif()
if(TARGET vomba-server-lib)
    vomba_test(test-server-structured SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/test-server-structured.cpp
               LIBS vomba-test-server-kit vomba-server-lib
               INCLUDES ${CMAKE_CURRENT_LIST_DIR}/server ${CMAKE_SOURCE_DIR}/src)
endif()
