# Theme: the application style sheet, palette and re-styling, on the offscreen platform.
if(TARGET ondalume_theme)
    ondalume_test(NAME theme_test
        SOURCES "${CMAKE_CURRENT_LIST_DIR}/theme_test.cpp"
        DEPS ondalume_theme Qt6::Widgets
        ENV QT_QPA_PLATFORM=offscreen)
endif()
