# The technician login page against the real ondalume-relay (real TLS with a throw-away CA), and
# the recent accesses with their thumbnails, on the offscreen platform.
if(TARGET ondalume_ui AND TARGET ondalume-relay)
    ondalume_test(NAME ui_login_recents_tests
        SOURCES "${CMAKE_CURRENT_LIST_DIR}/app_test_main.cpp"
                "${CMAKE_CURRENT_LIST_DIR}/app_support.cpp"
                "${CMAKE_CURRENT_LIST_DIR}/login_page_test.cpp"
                "${CMAKE_CURRENT_LIST_DIR}/recents_test.cpp"
                "${PROJECT_SOURCE_DIR}/tests/host/host_harness.cpp"
                "${PROJECT_SOURCE_DIR}/tests/internet/relay_fixture.cpp"
        DEPS ondalume_relay_test_support ondalume_ui ondalume_host ondalume_platform ondalume_internet ondalume_imaging
             Qt6::Widgets OpenSSL::Crypto
        LABELS ui
        ENV QT_QPA_PLATFORM=offscreen
        TIMEOUT 180)
    add_dependencies(ui_login_recents_tests ondalume-relay)
endif()
