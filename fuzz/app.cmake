# The data folder's state files through the application's own loaders: recent.json,
# identity.json, known_peers.json, relay_config.json and the update check's manifest history.
# Seeds: fuzz/corpus/state_files (first byte: which file); dictionary: fuzz/state.dict.
# The recents live in the desktop library, which this preset does not build: its two Qt-free
# sources are compiled here (ui_text.cpp only needs Qt Core).
find_package(Qt6 6.4 REQUIRED COMPONENTS Core)
add_library(ondalume_fuzz_recents_parts STATIC
    ${PROJECT_SOURCE_DIR}/app/ui/recents.cpp
    ${PROJECT_SOURCE_DIR}/app/ui/ui_text.cpp)
target_include_directories(ondalume_fuzz_recents_parts PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_options(ondalume_fuzz_recents_parts PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
target_link_libraries(ondalume_fuzz_recents_parts
    PUBLIC ondalume_imaging ondalume_security ondalume_protocol Qt6::Core
           nlohmann_json::nlohmann_json)
ondalume_fuzzer(NAME fuzz_state_files
    SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/app_state_files_fuzz.cpp
    DEPS ondalume_fuzz_recents_parts ondalume_internet ondalume_updates ondalume_security)
