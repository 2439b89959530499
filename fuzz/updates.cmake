# Update manifests from a hostile server: parsing, the canonical form, signature verification
# under a throw-away test key, freshness. Seeds: fuzz/corpus/manifest; dictionary:
# fuzz/updates.dict.
ondalume_fuzzer(NAME fuzz_update_manifest
    SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/updates_manifest_fuzz.cpp
    DEPS ondalume_updates ondalume_security)
