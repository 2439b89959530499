# The crypto, handshake and secure-channel suite. Known answers come from the published vector
# files of python3-cryptography-vectors.
set(ONDALUME_CRYPTO_VECTORS_DIR "/usr/lib/python3/dist-packages/cryptography_vectors"
    CACHE PATH "Root of the python3-cryptography-vectors files")
ondalume_test(NAME security_crypto_tests
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/vector_files.cpp
        ${CMAKE_CURRENT_LIST_DIR}/crypto_vectors_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/encoding_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/handshake_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/secure_channel_test.cpp
    DEPS ondalume_security ondalume_protocol)
target_compile_definitions(security_crypto_tests PRIVATE
    ONDALUME_CRYPTO_VECTORS_DIR="${ONDALUME_CRYPTO_VECTORS_DIR}")
