# The program's version has one home, the project's VERSION; the source revision it was built from
# is read from git at every build (cmake/revision.cmake), so a new commit needs no new configure.
# Both reach the code through one generated header that core/option's version.cpp alone includes.
set(PELLORAND_REVISION "" CACHE STRING
  "The source revision to report instead of git's (for a build from a source archive)")
set(PELLORAND_VERSION_HEADER ${CMAKE_BINARY_DIR}/generated/pellorand_version.inc)
# The header is rewritten only when its text changes, so an unchanged revision rebuilds nothing.
add_custom_target(pellorand_version
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUT=${PELLORAND_VERSION_HEADER}
    -DVERSION=${PROJECT_VERSION} -DREVISION=${PELLORAND_REVISION} -P ${CMAKE_CURRENT_LIST_DIR}/revision.cmake
  BYPRODUCTS ${PELLORAND_VERSION_HEADER}
  VERBATIM)
