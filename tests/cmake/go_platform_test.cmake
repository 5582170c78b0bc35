# Run with: cmake -DKL_SOURCE_DIR=<source> -P go_platform_test.cmake
include(${KL_SOURCE_DIR}/cmake/KlGoPlatform.cmake)

set(cases
  "Linux|x86_64|linux|amd64"
  "Linux|AMD64|linux|amd64"
  "Linux|aarch64|linux|arm64"
  "Darwin|arm64|darwin|arm64"
  "Linux|armv7l|linux|arm"
  "Linux|armv8l|linux|arm"
  "Linux|i686|linux|386"
  "Windows|AMD64|windows|amd64"
  "Linux|ppc64le|linux|ppc64le"
  "Linux|s390x|linux|s390x"
  "Linux|riscv64|linux|riscv64"
  "FreeBSD|amd64|freebsd|amd64")
set(failures 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 system)
  list(GET parts 1 processor)
  list(GET parts 2 want_os)
  list(GET parts 3 want_arch)
  kl_go_platform("${system}" "${processor}" os arch)
  if(NOT os STREQUAL want_os OR NOT arch STREQUAL want_arch)
    message(SEND_ERROR "${system}/${processor}: got ${os}/${arch}, want ${want_os}/${want_arch}")
  endif()
endforeach()
