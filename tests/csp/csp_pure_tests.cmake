# Native tests of the provider's pure modules (sanitizers; OpenSSL as the
# oracle). The Windows builds compile the modules themselves.
if(NOT II_WINDOWS)
    foreach(name test_csp_blob test_csp_keysetup test_csp_keypair)
        ii_add_test(${name} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp LIBS ii_csp_pure ii_openssl_crypto)
    endforeach()
endif()
