# The HTTPS post benchmark starts the development back end itself.
if(TARGET https_post_bench AND TARGET morvane_dev_server)
  target_compile_definitions(https_post_bench PRIVATE
    DEV_SERVER_PATH="$<TARGET_FILE:morvane_dev_server>")
  add_dependencies(https_post_bench morvane_dev_server)
endif()
