# Sourced by every script that compiles (from the clone's top folder). One compiler cache for all
# builds of this clone: paths inside the clone are hashed relative to it and the build folder's own
# path not at all, so build/, build-package/, the sanitizer, cross and fuzz builds reuse each
# other's objects wherever their flags agree. CMake compiles through ccache where it is installed
# (cmake/CompilerCache.cmake).
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
