# The desktop application: the window shell, the bands, the dashboard and the owner's access
# panel, against a real host service on 127.0.0.1 with a virtual desktop (offscreen platform).
if(TARGET ondalume_ui)
    ondalume_test(NAME ui_app_tests
        SOURCES "${CMAKE_CURRENT_LIST_DIR}/app_test_main.cpp"
                "${CMAKE_CURRENT_LIST_DIR}/app_support.cpp"
                "${CMAKE_CURRENT_LIST_DIR}/main_window_test.cpp"
                "${CMAKE_CURRENT_LIST_DIR}/owner_access_test.cpp"
                "${CMAKE_CURRENT_LIST_DIR}/keyring_prompt_test.cpp"
                "${CMAKE_CURRENT_LIST_DIR}/pieces_test.cpp"
                "${CMAKE_CURRENT_LIST_DIR}/updates_relay_test.cpp"
                "${PROJECT_SOURCE_DIR}/tests/host/host_harness.cpp"
        DEPS ondalume_ui ondalume_host ondalume_platform Qt6::Widgets
        LABELS ui
        ENV QT_QPA_PLATFORM=offscreen
            "ONDALUME_TEST_ARTIFACTS=${PROJECT_BINARY_DIR}/test-artifacts"
        TIMEOUT 120)
endif()

# The tray, autostart and the close behaviour on a private Xvfb with a system tray.
if(TARGET ondalume_ui)
    ondalume_test(NAME ui_desktop_tests
        SOURCES "${CMAKE_CURRENT_LIST_DIR}/desktop_test_main.cpp"
                "${CMAKE_CURRENT_LIST_DIR}/app_support.cpp"
                "${CMAKE_CURRENT_LIST_DIR}/fake_system_tray.cpp"
                "${CMAKE_CURRENT_LIST_DIR}/tray_test.cpp"
                "${PROJECT_SOURCE_DIR}/tests/host/host_harness.cpp"
        DEPS ondalume_ui ondalume_host ondalume_platform ondalume_test_x11 Qt6::Widgets
        LABELS x11
        TIMEOUT 120)
endif()
