# The technician's session widgets on Qt's offscreen platform, against a real host service on
# 127.0.0.1 with a virtual desktop.
ondalume_test(NAME controller_widgets_tests
    SOURCES remote_test_main.cpp remote_widgets_support.cpp remote_screen_test.cpp
            remote_session_test.cpp remote_file_browser_test.cpp
            ${PROJECT_SOURCE_DIR}/tests/host/host_harness.cpp
            ${PROJECT_SOURCE_DIR}/tests/controller/controller_support.cpp
    DEPS ondalume_controller_widgets ondalume_host ondalume_platform ondalume_imaging Qt6::Test
    LABELS ui
    ENV QT_QPA_PLATFORM=offscreen
    TIMEOUT 120)
