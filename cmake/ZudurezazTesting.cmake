# What the test directories share: GoogleTest for every target, and a way
# to start target programs where the host cannot run them directly.
#
# In a cross build CTest runs a test through CMAKE_CROSSCOMPILING_EMULATOR
# (qemu-user) only when the test's COMMAND is a target of this project. No
# binfmt_misc entry for ARM is assumed on the host (this one has none), so
# the kernel refuses to exec an ARM file: whatever else starts one (a script,
# a harness's fork/exec, the supervisor's execvp of pelk) uses one of these:
#
#  - ${ZUDUREZAZ_TEST_EMULATOR}: the emulator command as a list (empty in a
#    native build). Put it before $<TARGET_FILE:t> in a COMMAND that starts
#    with a script:  COMMAND wrapper.sh ${ZUDUREZAZ_TEST_EMULATOR} $<TARGET_FILE:t>
#    Every test also has it in the environment variable of the same name,
#    words separated by spaces, empty natively.
#  - zudurezaz_runnable(<target> <var>): sets <var> to a file that the host
#    can execve() as <target>, and <var>_DIR to its directory: the target's
#    own file natively, else a small host launcher of the same name that
#    execs qemu, handing on argv[0], the arguments, the environment, the
#    signal mask and the ignored signals unchanged (qemu's -0). LD_PRELOAD
#    names a target library (the tests' clock): the launcher hands it to
#    the emulated program alone (qemu's -E). Put <var>_DIR on PATH to have
#    the supervisor start the target as pelk. Generator expressions: use
#    them in COMMAND, compile definitions and the like.
#
# What qemu-user (7.2) cannot do, so a test of it skips (77 or GTEST_SKIP)
# when ZUDUREZAZ_TEST_EMULATOR is set, saying which of these it is:
#  - ptrace: the pelk that stops itself under PTRACE_TRACEME.
#  - prctl(PR_SET_CHILD_SUBREAPER) fails with EINVAL: orphans (the
#    background copy) do not come back to the test.
#  - an ignored default-fatal signal (SIGTERM, SIGHUP, ...) inherited by an
#    emulated program is ignored there, but its own exec hands on the
#    default action (qemu puts a handler of its own on the host side).
#  - argc 0: the launcher passes at least an empty argv[0].
#  - a process limit of one (the failed fork): qemu-user starts threads of
#    its own.
# `ctest --test-dir <subdirectory>` skips the top-level file that sets the
# environment variable; run ctest from the top of the build tree.
#
# A build without a C++ standard library for its target (musl) builds what
# runs on the target: the programs, the library, the test daemon and the C
# test programs, and lists them in tested-programs.cmake. A glibc build of
# the host configured with -DZUDUREZAZ_TESTED_BUILD=<that build> builds the
# supervisor's GoogleTest programs alone and runs them against those files;
# its tests see the other build's emulator in the environment variable.

# ZUDUREZAZ_TESTS_ON_TARGET: a cross build whose tests run on the target
# itself (scripts/device.sh boots one), at the same paths: the tests start
# target programs directly, and the emulator only lists GoogleTest's cases
# at build time.
option(ZUDUREZAZ_TESTS_ON_TARGET "Cross build whose tests run on the target itself, not under the emulator" OFF)
set(ZUDUREZAZ_TEST_EMULATOR "")
if(CMAKE_CROSSCOMPILING AND NOT ZUDUREZAZ_TESTS_ON_TARGET)
  set(ZUDUREZAZ_TEST_EMULATOR ${CMAKE_CROSSCOMPILING_EMULATOR})
  if(NOT ZUDUREZAZ_TEST_EMULATOR)
    message(WARNING "Cross build without CMAKE_CROSSCOMPILING_EMULATOR: the tests cannot run here")
  endif()
endif()
set(zudurezaz_programs_emulator ${ZUDUREZAZ_TEST_EMULATOR})
if(ZUDUREZAZ_TESTED_BUILD)
  set(tested_list ${ZUDUREZAZ_TESTED_BUILD}/tested-programs.cmake)
  if(NOT EXISTS ${tested_list})
    message(FATAL_ERROR "No ${tested_list}: configure that build with BUILD_TESTING first")
  endif()
  include(${tested_list})
  set(zudurezaz_programs_emulator ${ZUDUREZAZ_TESTED_EMULATOR})
endif()
list(JOIN zudurezaz_programs_emulator " " zudurezaz_emulator_words)
file(WRITE ${PROJECT_BINARY_DIR}/test-environment.cmake
  "set(ENV{ZUDUREZAZ_TEST_EMULATOR} \"${zudurezaz_emulator_words}\")\n")
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY
  TEST_INCLUDE_FILES ${PROJECT_BINARY_DIR}/test-environment.cmake)

# GoogleTest: Debian's libgtest-dev holds host libraries only, so a cross
# build compiles the sources Debian ships in the package googletest. The
# test directories' find_package(GTest) then finds these targets.
if(CMAKE_CROSSCOMPILING AND ZUDUREZAZ_CXX_STDLIB AND NOT TARGET GTest::gtest)
  set(ZUDUREZAZ_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
      "GoogleTest sources, built for the target in a cross build")
  if(NOT EXISTS ${ZUDUREZAZ_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "No GoogleTest sources at ${ZUDUREZAZ_GTEST_SOURCE_DIR}"
      " (Debian: apt-get install googletest), or configure with -DBUILD_TESTING=OFF")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${ZUDUREZAZ_GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest
    EXCLUDE_FROM_ALL SYSTEM)
  file(WRITE ${PROJECT_BINARY_DIR}/gtest-config/GTestConfig.cmake
    "# GoogleTest built in this tree: its targets GTest::* exist already.\n"
    "set(GTest_FOUND TRUE)\n")
  set(GTest_DIR ${PROJECT_BINARY_DIR}/gtest-config CACHE PATH
      "GoogleTest package: the sources built in this tree" FORCE)
endif()

if(CMAKE_CROSSCOMPILING)
  find_program(ZUDUREZAZ_HOST_CC NAMES cc gcc clang DOC "C compiler for the host")
endif()

function(zudurezaz_runnable target var)
  if(NOT ZUDUREZAZ_TEST_EMULATOR)
    set(${var} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
    set(${var}_DIR "$<TARGET_FILE_DIR:${target}>" PARENT_SCOPE)
    return()
  endif()
  if(NOT ZUDUREZAZ_HOST_CC)
    message(FATAL_ERROR "A host C compiler (cc) is needed to run ${target} under emulation")
  endif()
  set(words "")
  foreach(w IN LISTS ZUDUREZAZ_TEST_EMULATOR)
    string(APPEND words "\"${w}\", ")
  endforeach()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/runnable/${target})
  set(source ${CMAKE_CURRENT_BINARY_DIR}/runnable/${target}.c)
  file(GENERATE OUTPUT ${source} CONTENT
"/* Generated: runs ${target} under the emulator, as binfmt_misc with its
 * preserve-argv[0] flag would. A preload meant for the target (LD_PRELOAD)
 * goes to the emulated program through qemu's -E, not to qemu's own loader,
 * which would refuse it with an error on stderr. This launcher is linked
 * statically, so that its own start ignores it too. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>
extern char **environ;
static char *const emulator[] = {${words}};
#define N_EMU (sizeof emulator / sizeof *emulator)
int main(int argc, char **argv) {
    size_t n_env = 0;
    while (environ[n_env] != NULL) n_env++;
    char *env[n_env + 1];
    char *preload = NULL;
    size_t e = 0;
    for (size_t i = 0; i < n_env; i++) {
        if (strncmp(environ[i], \"LD_PRELOAD=\", 11) == 0) preload = environ[i];
        else env[e++] = environ[i];
    }
    env[e] = NULL;
    char *args[N_EMU + 5 + (argc > 0 ? (unsigned)argc : 1u)];
    unsigned n = 0;
    for (unsigned i = 0; i < N_EMU; i++) args[n++] = emulator[i];
    if (preload != NULL) {
        args[n++] = \"-E\";
        args[n++] = preload;
    }
    args[n++] = \"-0\";
    args[n++] = argc > 0 ? argv[0] : \"\";
    args[n++] = \"$<TARGET_FILE:${target}>\";
    for (int i = 1; i < argc; i++) args[n++] = argv[i];
    args[n] = NULL;
    execve(args[0], args, env);
    perror(args[0]);
    return 127;
}
")
  # OUTPUT takes no target-dependent generator expression.
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  set(out ${dir}/${name}${CMAKE_EXECUTABLE_SUFFIX})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${ZUDUREZAZ_HOST_CC} -O2 -static -o ${out} ${source}
    DEPENDS ${source} VERBATIM)
  add_custom_target(${target}_runnable ALL DEPENDS ${out} ${target})
  set(${var} ${out} PARENT_SCOPE)
  set(${var}_DIR ${dir} PARENT_SCOPE)
endfunction()
