// AVX-512 auxiliary and matrix-vector kernels of levels 8 to 128, instanced in each set's folder.
