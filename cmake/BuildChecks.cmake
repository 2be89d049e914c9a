# Checks of what the build produces: the libraries each binary needs, the
# supervisor's size, the man pages. Host tools read the target files, so
# these run unchanged in cross builds.

# The binutils that go with the compiler (arm-linux-gnueabihf-size, ...).
string(REGEX REPLACE "strip$" "size" zudurezaz_size_default "${CMAKE_STRIP}")
find_program(ZUDUREZAZ_SIZE NAMES ${zudurezaz_size_default} size DOC "size for the target")

# libc alone: what a device image provides for sure.
if(NOT ZUDUREZAZ_SANITIZE)
  add_test(NAME build.needed-libraries
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/checks/check-needed.sh ${CMAKE_READELF}
            $<TARGET_FILE:zudurezaz> $<TARGET_FILE:pelk_demo> $<TARGET_FILE:vesk_shared>)
endif()

# The budget holds for the release build as it ships: GCC (the device
# images' compiler), -Os, fixed address, stripped. Other builds print no
# figures here (bench/ reports them).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(zudurezaz_budget 9728)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm" AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(zudurezaz_budget 7424)  # Thumb-2: the toolchain file adds -mthumb
endif()
if(zudurezaz_budget AND CMAKE_BUILD_TYPE STREQUAL "MinSizeRel" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
   AND NOT ZUDUREZAZ_PIE AND NOT ZUDUREZAZ_SANITIZE)
  add_test(NAME build.size-budget
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/checks/check-size.sh ${CMAKE_STRIP} ${ZUDUREZAZ_SIZE}
            $<TARGET_FILE:zudurezaz> ${zudurezaz_budget})
endif()

add_test(NAME build.man-pages
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/checks/check-man.sh
          ${PROJECT_SOURCE_DIR}/man/zudurezaz.8 ${PROJECT_SOURCE_DIR}/man/vesk.3)
set_tests_properties(build.man-pages PROPERTIES SKIP_RETURN_CODE 77)
