# The input deck of the benchmark scripts: one test of order N and block
# size NB on a P x Q grid, with the usual threshold and one PFACT.
#   krt_deck FILE TITLE N NB P Q
krt_deck() {
  printf '%s\n' "Benchmark input file" "$2" "KRT.out" "6" \
    "1" "$3" "1" "$4" "0" "1" "$5" "$6" "16.0" "1" "2" "1" "4" "1" "2" "1" "1" \
    "1" "0" "1" "0" "0" "64" "0" "0" "0" "8" > "$1"
}
