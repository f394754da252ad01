# Every compile goes through ccache where it is installed. scripts/build sets its base folder to
# the clone, so the normal, package and cross builds of one clone (and other clones of the same
# machine) share one cache. KARVEX_COMPILER_CACHE=OFF, or a launcher of one's own, turns it off.
option(KARVEX_COMPILER_CACHE "Compile through ccache where it is installed" ON)
if(KARVEX_COMPILER_CACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
    find_program(KARVEX_CCACHE_PROGRAM ccache)
    if(KARVEX_CCACHE_PROGRAM)
        set(CMAKE_CXX_COMPILER_LAUNCHER ${KARVEX_CCACHE_PROGRAM})
        set(CMAKE_C_COMPILER_LAUNCHER ${KARVEX_CCACHE_PROGRAM})
    endif()
endif()
