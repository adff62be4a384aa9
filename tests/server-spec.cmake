# Speculative decoding over HTTP against the real program.
if(TARGET vomba-server-lib)
    vomba_test(test-server-spec SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/test-server-spec.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/server/server-fixture.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/server/server-model.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/fixtures/tiny-model.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/fixtures/vocab-fixtures.cpp
               LIBS vomba-server-lib)
    target_include_directories(test-server-spec PRIVATE ${CMAKE_CURRENT_LIST_DIR}/server ${CMAKE_SOURCE_DIR}/src)
    target_compile_definitions(test-server-spec PRIVATE VOMBA_SERVER_BIN="$<TARGET_FILE:vomba-server>")
    add_dependencies(test-server-spec vomba-server)
endif()
