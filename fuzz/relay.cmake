# The relay's control lines as a connection delivers them, and the per-key limiters the server
# feeds from them.
ondalume_fuzzer(NAME fuzz_relay_control_line
    SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/relay_control_line_fuzz.cpp
    DEPS ondalume_fuzz_relay_parts)
add_library(ondalume_fuzz_relay_parts STATIC
    ${PROJECT_SOURCE_DIR}/internet/control_line.cpp
    ${PROJECT_SOURCE_DIR}/server/login_limiter.cpp
    ${PROJECT_SOURCE_DIR}/server/rate_limiter.cpp)
target_include_directories(ondalume_fuzz_relay_parts PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_options(ondalume_fuzz_relay_parts PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
target_link_libraries(ondalume_fuzz_relay_parts
    PUBLIC ondalume_protocol nlohmann_json::nlohmann_json OpenSSL::Crypto)

# The relay's first lines through the server's own mode table and decisions, on a real SQLite
# store. Seeds: fuzz/corpus/relay (one first line per file, as the tests send them); dictionary:
# fuzz/relay.dict (the catalogue's modes and field names).
ondalume_fuzzer(NAME fuzz_relay_dispatch
    SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/relay_dispatch_fuzz.cpp
    DEPS ondalume_relay_server)
