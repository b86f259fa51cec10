# Only the random streams use DQ, VL and BW (64-bit lane products and
# conversions, mask moves, masked eight-float stores), so only their file
# gets them.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/avx512/rand.cpp PROPERTIES
  COMPILE_OPTIONS "-mavx512dq;-mavx512vl;-mavx512bw")
