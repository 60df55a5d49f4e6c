# The cost that libostrel.so adds to an intercepted MPI call: `cmake --build <dir> --target
# run_preload_overhead` builds the MPI program and the library and runs them side by side.
include(${PROJECT_SOURCE_DIR}/preload/ostrel_mpi.cmake)

add_executable(preload_overhead ${CMAKE_CURRENT_LIST_DIR}/preload_overhead.c)
set_target_properties(preload_overhead PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON)
target_compile_options(preload_overhead PRIVATE ${AGENT_WARNINGS})
target_link_libraries(preload_overhead PRIVATE MPI::MPI_C)

# Its Fortran twin, where the tree has Fortran: the library's Fortran entry points beside its C
# wrappers.
if(MPI_Fortran_FOUND)
  add_executable(preload_overhead_f ${CMAKE_CURRENT_LIST_DIR}/preload_overhead_f.f90)
  target_link_libraries(preload_overhead_f PRIVATE MPI::MPI_Fortran)
  set(OSTREL_BENCH_FORTRAN --fortran $<TARGET_FILE:preload_overhead_f>)
  set(OSTREL_BENCH_FORTRAN_TARGET preload_overhead_f)
endif()

if(OSTREL_WITH_MPICH)
  set(OSTREL_BENCH_LAUNCHER mpiexec.mpich)
else()
  set(OSTREL_BENCH_LAUNCHER mpirun.openmpi)
endif()
add_custom_target(run_preload_overhead
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/preload_overhead.py
          $<TARGET_FILE:preload_overhead> $<TARGET_FILE:ostrel> --mpirun ${OSTREL_BENCH_LAUNCHER}
          ${OSTREL_BENCH_FORTRAN}
  DEPENDS preload_overhead ostrel ${OSTREL_BENCH_FORTRAN_TARGET}
  USES_TERMINAL
  COMMENT "Preload library overhead per MPI call")
