# The technician's session engine as a hostile host feeds it after the handshake: sealed frames
# through the engine's own reader loop. Seeds: fuzz/corpus/controller; dictionary:
# fuzz/session.dict.
ondalume_fuzzer(NAME fuzz_controller_session_frames
    SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/controller_session_frames_fuzz.cpp
    DEPS ondalume_controller_engine ondalume_security ondalume_protocol)
