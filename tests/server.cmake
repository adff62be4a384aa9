# The server: queues, results and wire helpers without a process; the real program over HTTP.
if(TARGET vomba-server-lib)
    vomba_test(test-server-queue SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/test-server-queue.cpp
               LIBS vomba-server-lib LABELS tsan)
    vomba_test(test-server-http SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/test-server-http.cpp
               LIBS vomba-test-server-kit vomba-server-lib)
endif()
if(TARGET vomba-server-lib)
    vomba_test(test-server-cmpl SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/test-server-cmpl.cpp LIBS vomba-server-lib)
endif()
if(TARGET vomba-server-lib)
    vomba_test(test-server-gen SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/test-server-gen.cpp
               LIBS vomba-test-server-kit vomba-server-lib)
endif()
if(TARGET vomba-server-lib)
    vomba_test(test-server-ckpt SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/test-server-ckpt.cpp
               LIBS vomba-test-server-kit vomba-server-lib)
endif()
if(TARGET vomba-server-lib)
    vomba_test(test-server-download SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/test-server-download.cpp
               LIBS vomba-test-server-kit vomba-server-lib
               INCLUDES ${CMAKE_CURRENT_LIST_DIR}/server ${CMAKE_SOURCE_DIR}/src)
endif()
if(TARGET vomba-server-lib)
    vomba_test(test-server-lora SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/test-server-lora.cpp
               LIBS vomba-test-server-kit vomba-test-kit vomba-server-lib
               INCLUDES ${CMAKE_CURRENT_LIST_DIR}/server ${CMAKE_CURRENT_LIST_DIR}/fixtures)
endif()
if(TARGET vomba-server-lib)
    vomba_test(test-server-router SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/test-server-router.cpp
               LIBS vomba-test-server-kit vomba-server-lib)
    vomba_test(test-server-media SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/test-server-media.cpp
               LIBS vomba-test-server-kit vomba-server-lib)
endif()
