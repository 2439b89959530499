# Frame codec, JSON payload reader and tile parser: everything a peer can feed before and after
# the handshake.
ondalume_fuzzer(NAME fuzz_recv_frame
    SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/protocol_recv_frame_fuzz.cpp DEPS ondalume_protocol)
ondalume_fuzzer(NAME fuzz_recv_json_payload
    SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/protocol_recv_json_payload_fuzz.cpp DEPS ondalume_protocol)
ondalume_fuzzer(NAME fuzz_unpack_tile
    SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/protocol_unpack_tile_fuzz.cpp DEPS ondalume_protocol)
ondalume_fuzzer(NAME fuzz_unpack_regions
    SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/protocol_unpack_regions_fuzz.cpp
    DEPS ondalume_protocol ondalume_imaging)
