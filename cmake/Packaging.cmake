# The Debian package's rules (packaging/Packaging.cmake) are read at the end of the top level,
# where every program target exists. Include this file from the top level, from the package test,
# or with -DCMAKE_PROJECT_INCLUDE=<this file>; any number of includes read the rules once.
include_guard(GLOBAL)

cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]]
         CALL include [[${CMAKE_CURRENT_LIST_DIR}/../packaging/Packaging.cmake]])")

# Hardening flags apply to every target, so they are set here, before the first one.
include(${CMAKE_CURRENT_LIST_DIR}/../packaging/Hardening.cmake)
