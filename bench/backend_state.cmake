# The back end's benchmark measures its own units, which live apart from the agent's core.
if(TARGET backend_state_bench)
  target_link_libraries(backend_state_bench PRIVATE dev_backend_core)
endif()
