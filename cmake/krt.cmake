# Helpers shared by the subsystems' build files.

# krt_add_gtest(NAME src... LIBS lib...): one GoogleTest program, registered
# with CTest as a single test of the same name.
function(krt_add_gtest name)
  cmake_parse_arguments(T "" "" "LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# krt_test_timeout(seconds test...): the tests' limit, in seconds of a plain
# build; a sanitized build multiplies it by KRT_TEST_TIMEOUT_SCALE.
function(krt_test_timeout seconds)
  math(EXPR limit "${seconds} * ${KRT_TEST_TIMEOUT_SCALE}")
  set_tests_properties(${ARGN} PROPERTIES TIMEOUT ${limit})
endfunction()

# krt_add_mpi_test(NAME NPROCS n COMMAND exe args...): a test run under
# mpiexec on this host, each process on its own cores through the launcher
# (one thread a process unless THREADS says otherwise).
function(krt_add_mpi_test name)
  cmake_parse_arguments(T "" "NPROCS;THREADS;TIMEOUT" "COMMAND" ${ARGN})
  if(NOT T_THREADS)
    set(T_THREADS 1)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name}
    COMMAND ${MPIEXEC_EXECUTABLE} -n ${T_NPROCS}
            ${CMAKE_SOURCE_DIR}/scripts/launch.sh ${T_THREADS} ${T_COMMAND})
  set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  krt_test_timeout(${T_TIMEOUT} ${name})
endfunction()

# krt_add_isa_check(NAME TARGET library FORBID class... [OBJECTS regex]
# [EXCEPT regex]): a test that fails when an instruction in the library's
# objects needs one of the forbidden instruction classes (the classes are
# listed in scripts/check_isa.sh). OBJECTS checks only the library's objects
# whose path matches, EXCEPT all the others.
function(krt_add_isa_check name)
  cmake_parse_arguments(T "" "TARGET;OBJECTS;EXCEPT" "FORBID" ${ARGN})
  list(JOIN T_FORBID "," forbid)
  set(files $<TARGET_FILE:${T_TARGET}>)
  if(T_OBJECTS)
    set(files $<FILTER:$<TARGET_OBJECTS:${T_TARGET}>,INCLUDE,${T_OBJECTS}>)
  elseif(T_EXCEPT)
    set(files $<FILTER:$<TARGET_OBJECTS:${T_TARGET}>,EXCLUDE,${T_EXCEPT}>)
  endif()
  add_test(NAME ${name}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/check_isa.sh --forbid ${forbid} "${files}"
    COMMAND_EXPAND_LISTS)
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "OBJDUMP=${CMAKE_OBJDUMP}")
endfunction()
