# The host's post-handshake surface: every message an admitted controller can send, through the
# host's real handler table. Seeds: fuzz/corpus/host_session_dispatch (one sequence per handler,
# an upload among them); dictionary: fuzz/session.dict (frame kinds, message types, members).
ondalume_fuzzer(NAME fuzz_host_session_dispatch
    SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/host_session_dispatch_fuzz.cpp
    DEPS ondalume_host ondalume_platform ondalume_imaging)
# File names a peer sends, and LAN discovery datagrams.
ondalume_fuzzer(NAME fuzz_host_file_names
    SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/host_file_names_fuzz.cpp
    DEPS ondalume_files)
ondalume_fuzzer(NAME fuzz_host_discovery
    SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/host_discovery_fuzz.cpp
    DEPS ondalume_host)
