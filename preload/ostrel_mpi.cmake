# Finds the MPI that the preload library and the MPI programs build against: Open MPI by default,
# MPICH with -DOSTREL_WITH_MPICH=ON. Included by preload/, examples/ and bench/, since the imported
# MPI target is visible only in the directory that finds it.
if(OSTREL_WITH_MPICH AND NOT MPI_C_COMPILER)
  find_program(OSTREL_MPICH_CC NAMES mpicc.mpich)
  if(NOT OSTREL_MPICH_CC)
    message(FATAL_ERROR "OSTREL_WITH_MPICH needs MPICH's compiler wrapper mpicc.mpich (libmpich-dev).")
  endif()
  set(MPI_C_COMPILER "${OSTREL_MPICH_CC}" CACHE FILEPATH "MPI C compiler wrapper" FORCE)
endif()
find_package(MPI REQUIRED COMPONENTS C)

# The Fortran examples build with the same MPI's Fortran wrapper, where a Fortran compiler is
# there (the tests need one: scripts/setup installs gfortran).
if(CMAKE_Fortran_COMPILER)
  if(OSTREL_WITH_MPICH AND NOT MPI_Fortran_COMPILER)
    find_program(OSTREL_MPICH_FC NAMES mpifort.mpich mpif90.mpich)
    if(OSTREL_MPICH_FC)
      set(MPI_Fortran_COMPILER "${OSTREL_MPICH_FC}" CACHE FILEPATH "MPI Fortran compiler wrapper" FORCE)
    endif()
  endif()
  find_package(MPI COMPONENTS Fortran)
endif()
