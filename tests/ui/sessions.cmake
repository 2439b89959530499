# The technician's side of the window: connect form, LAN search, relay fall back, tabs, split
# grid and full screen, against real host services on 127.0.0.1 and the real relay server.
if(TARGET ondalume_ui AND TARGET ondalume-relay)
    ondalume_test(NAME ui_sessions_tests
        SOURCES "${CMAKE_CURRENT_LIST_DIR}/app_test_main.cpp"
                "${CMAKE_CURRENT_LIST_DIR}/app_support.cpp"
                "${CMAKE_CURRENT_LIST_DIR}/sessions_test.cpp"
                "${PROJECT_SOURCE_DIR}/tests/host/host_harness.cpp"
                "${PROJECT_SOURCE_DIR}/tests/internet/relay_fixture.cpp"
        DEPS ondalume_relay_test_support ondalume_ui ondalume_host ondalume_platform ondalume_internet
             ondalume_controller_widgets Qt6::Widgets Qt6::Test OpenSSL::Crypto
        LABELS ui
        ENV QT_QPA_PLATFORM=offscreen
            "ONDALUME_TEST_ARTIFACTS=${PROJECT_BINARY_DIR}/artifacts"
        TIMEOUT 300)
    add_dependencies(ui_sessions_tests ondalume-relay)
endif()
