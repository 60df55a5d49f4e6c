# The Python reader that uds_ingest_bench runs beside the minimal one and the server.
target_compile_definitions(uds_ingest_bench PRIVATE
  PYTHON_EXECUTABLE="${Python3_EXECUTABLE}"
  PYTHON_READER="${CMAKE_CURRENT_SOURCE_DIR}/uds_python_reader.py")
