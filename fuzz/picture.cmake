# The technician's picture: `C` changes from a hostile host, applied to a real picture.
ondalume_fuzzer(NAME fuzz_apply_changes
    SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/picture_apply_changes_fuzz.cpp
    DEPS ondalume_controller_engine ondalume_imaging ondalume_protocol)
