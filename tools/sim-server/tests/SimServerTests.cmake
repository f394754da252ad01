# The simulator's tests. Included at the end of the top level, where karvex_add_test and the test
# support library exist.
set(sim_tests_dir ${CMAKE_CURRENT_LIST_DIR})
karvex_add_test(sim_server_tests LABEL sim
    SOURCES
        ${sim_tests_dir}/KarvexSimAccountTest.cpp
        ${sim_tests_dir}/KarvexSimProtocolTest.cpp
        ${sim_tests_dir}/KarvexSimRequestTest.cpp
        ${sim_tests_dir}/KarvexSimOptionsTest.cpp
        ${sim_tests_dir}/KarvexSimServerTest.cpp
        ${sim_tests_dir}/KarvexSimProgramTest.cpp
        ${sim_tests_dir}/SimTestClient.cpp
    LIBS karvex_sim_core)
target_compile_definitions(sim_server_tests PRIVATE
    KARVEX_SIM_SERVER_PROGRAM="$<TARGET_FILE:karvex-sim-server>")
add_dependencies(sim_server_tests karvex-sim-server)

# The previews are read back with Qt's image reader, as the client's windows read them.
if(KARVEX_BUILD_UI)
    find_package(Qt6 REQUIRED COMPONENTS Gui)
    karvex_add_test(sim_picture_tests LABEL sim
        SOURCES ${sim_tests_dir}/KarvexSimPictureTest.cpp
        LIBS karvex_sim_core Qt6::Gui)
endif()
