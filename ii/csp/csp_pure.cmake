# The provider's pure modules: key blobs, key set-up, key derivation,
# DigestInfo and the software RSA of imported keys. No Windows header, so
# they build natively (tests with sanitizers, fuzzing) and for both Windows
# targets, where the provider library links them.
add_library(ii_csp_pure STATIC
    ${CMAKE_CURRENT_LIST_DIR}/csp_blob.cpp
    ${CMAKE_CURRENT_LIST_DIR}/csp_keysetup.cpp
    ${CMAKE_CURRENT_LIST_DIR}/csp_keypair.cpp)
target_include_directories(ii_csp_pure PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ii_csp_pure PUBLIC ii_alg)
if(TARGET vantrel_lib)
    target_link_libraries(vantrel_lib PUBLIC ii_csp_pure)
endif()
