# Fuzz targets of the handshake and the sealed channel.
ondalume_fuzzer(NAME fuzz_validate_hello
    SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/security_validate_hello_fuzz.cpp
    DEPS ondalume_security ondalume_protocol)
ondalume_fuzzer(NAME fuzz_secure_channel_recv
    SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/security_secure_channel_recv_fuzz.cpp
    DEPS ondalume_security ondalume_protocol)
