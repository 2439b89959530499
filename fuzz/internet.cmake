# The access-log queue file as the client reads it at start-up and writes it back. Seeds:
# fuzz/corpus/event_queue; dictionary: fuzz/state.dict.
ondalume_fuzzer(NAME fuzz_event_queue
    SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/internet_event_queue_fuzz.cpp
    DEPS ondalume_internet)
