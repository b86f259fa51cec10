# Per-file flags of the 4FMAPS set. The update kernel takes the set's flags
# (AVX-512F, PREFETCHW); the B packer needs AVX only and the start-up choice
# of the update's form no vector flag, so their files step back to those. The
# form built on the four-step instruction itself needs AVX512_4FMAPS, a flag
# newer compilers have dropped: it is built only where the compiler takes it.
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-mavx5124fmaps KRT_CXX_HAS_AVX5124FMAPS)
set(krt_fmaps_dir ${CMAKE_CURRENT_SOURCE_DIR}/fmaps)
set_source_files_properties(${krt_fmaps_dir}/pack.cpp PROPERTIES COMPILE_OPTIONS "-mno-avx2;-mavx")
set_source_files_properties(${krt_fmaps_dir}/gemm.cpp PROPERTIES COMPILE_OPTIONS "-mno-avx")
if(KRT_CXX_HAS_AVX5124FMAPS)
  set_source_files_properties(${krt_fmaps_dir}/gemm_real.cpp PROPERTIES COMPILE_OPTIONS
                              "-mavx5124fmaps")
  target_compile_definitions(krt_kernels_fmaps PUBLIC KRT_FMAPS_REAL)
endif()
# The level's table holds the many-core set's kernels.
target_link_libraries(krt_kernels_fmaps PUBLIC krt_kernels_manycore)
