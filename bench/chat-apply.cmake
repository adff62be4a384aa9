# Latency of rendering chat requests with the generated output parser against the pure-content builder.
add_executable(chat-apply ${CMAKE_CURRENT_LIST_DIR}/chat-apply.cpp)
target_link_libraries(chat-apply PRIVATE bench-common common)
add_test(NAME bench-chat-apply-quick COMMAND chat-apply --quick --threads 1)
