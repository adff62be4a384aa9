# The server: queues, results and wire helpers without a process; the real program over HTTP.
if(TARGET vomba-server-lib)
    vomba_test(test-server-queue SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/test-server-queue.cpp
               LIBS vomba-server-lib LABELS tsan)
    vomba_test(test-server-http SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/test-server-http.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/server/server-fixture.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/server/server-model.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/fixtures/tiny-model.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/fixtures/vocab-fixtures.cpp
               LIBS vomba-server-lib)
    target_include_directories(test-server-http PRIVATE ${CMAKE_CURRENT_LIST_DIR}/server ${CMAKE_SOURCE_DIR}/src)
    target_compile_definitions(test-server-http PRIVATE VOMBA_SERVER_BIN="$<TARGET_FILE:vomba-server>")
    add_dependencies(test-server-http vomba-server)
endif()
if(TARGET vomba-server-lib)
    vomba_test(test-server-cmpl SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/test-server-cmpl.cpp LIBS vomba-server-lib)
endif()
if(TARGET vomba-server-lib)
    vomba_test(test-server-gen SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/test-server-gen.cpp
                                       ${CMAKE_CURRENT_LIST_DIR}/server/server-fixture.cpp
                                       ${CMAKE_CURRENT_LIST_DIR}/server/server-model.cpp
                                       ${CMAKE_CURRENT_LIST_DIR}/fixtures/tiny-model.cpp
                                       ${CMAKE_CURRENT_LIST_DIR}/fixtures/vocab-fixtures.cpp
               LIBS vomba-server-lib)
    target_include_directories(test-server-gen PRIVATE ${CMAKE_CURRENT_LIST_DIR}/server ${CMAKE_SOURCE_DIR}/src)
    target_compile_definitions(test-server-gen PRIVATE VOMBA_SERVER_BIN="$<TARGET_FILE:vomba-server>")
    add_dependencies(test-server-gen vomba-server)
endif()
if(TARGET vomba-server-lib)
    vomba_test(test-server-ckpt SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/test-server-ckpt.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/server/server-fixture.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/server/server-model.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/fixtures/tiny-model.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/fixtures/vocab-fixtures.cpp
               LIBS vomba-server-lib)
    target_include_directories(test-server-ckpt PRIVATE ${CMAKE_CURRENT_LIST_DIR}/server ${CMAKE_SOURCE_DIR}/src)
    target_compile_definitions(test-server-ckpt PRIVATE VOMBA_SERVER_BIN="$<TARGET_FILE:vomba-server>")
    add_dependencies(test-server-ckpt vomba-server)
endif()
