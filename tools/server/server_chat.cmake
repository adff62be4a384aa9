# The chat road of vomba-server: chat requests to prompts, media, chat results and resumable streams.
# Included after server.cmake (the list order is sorted), so the server library exists.
target_sources(vomba-server-lib PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/server-task-chat.cpp)
target_sources(vomba-server-lib PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/server-chat.cpp)
target_sources(vomba-server-lib PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/server-stream.cpp)
