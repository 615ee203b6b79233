# Compiler warnings of every build, with their exceptions named here and
# nowhere else. II_WERROR (on in CI: .ci/run sets CI=true, and
# scripts/build.sh passes it on) makes every warning an error.

option(II_WERROR "Treat compiler warnings as errors" OFF)

set(II_WARNINGS -Wall -Wextra)
# Exceptions, each with its reason:
set(II_WARNING_EXCEPTIONS
    # Entry points and callbacks keep the parameters their interface
    # (CryptoAPI, PKCS#11, window procedures, tables) gives them.
    -Wno-unused-parameter
)

add_compile_options(${II_WARNINGS} ${II_WARNING_EXCEPTIONS})
if(II_WERROR)
    add_compile_options(-Werror)
endif()
