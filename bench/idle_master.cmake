# The local master at rest: resident memory and idle CPU time with N connected peers.
add_executable(idle_master ${CMAKE_CURRENT_SOURCE_DIR}/idle_master.cpp)
target_compile_options(idle_master PRIVATE ${AGENT_WARNINGS})
target_link_libraries(idle_master PRIVATE agent_core)
