# Writes generated/build_info.h: version date and revision from git when the
# source is a git checkout, the build date and "nogit" otherwise.
find_package(Git QUIET)
set(VERSION_DATE "")
set(VERSION_REV "")
if(GIT_FOUND AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} log -1 --format=%cd --date=format:%Y%m%d
                  OUTPUT_VARIABLE VERSION_DATE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short=8 HEAD
                  OUTPUT_VARIABLE VERSION_REV OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(VERSION_DATE STREQUAL "" OR VERSION_REV STREQUAL "")
  string(TIMESTAMP VERSION_DATE "%Y%m%d" UTC)
  set(VERSION_REV "nogit")
endif()
execute_process(COMMAND ${CMAKE_CXX_COMPILER} --version OUTPUT_QUIET ERROR_QUIET)
set(CONTENT "#pragma once
#define VALTREAN_VERSION_DATE \"${VERSION_DATE}\"
#define VALTREAN_VERSION_REV \"${VERSION_REV}\"
#define VALTREAN_COMPILER_ID \"${COMPILER_ID}\"
#define VALTREAN_COMPILER_VERSION \"${COMPILER_VERSION}\"
#define VALTREAN_SYSTEM_NAME \"${SYSTEM_NAME}\"
#define VALTREAN_ARCH_NAME \"${ARCH_NAME}\"
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" OLD)
else()
  set(OLD "")
endif()
if(NOT OLD STREQUAL CONTENT)
  file(WRITE "${OUTPUT}" "${CONTENT}")
endif()
