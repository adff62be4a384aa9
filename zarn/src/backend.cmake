target_sources(zarn PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/zarn-backend.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zarn-backend-reg.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zarn-backend-sched.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zarn-backend-graph-copy.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zarn-alloc.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zarn-galloc.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zarn-opt.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zarn-backend-meta.cpp
)
