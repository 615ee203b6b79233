# Compiler warnings of every build, with their exceptions named here and
# nowhere else. II_WERROR makes every warning an error; scripts/build.sh
# turns it on in every build (II_WERROR=0 in its environment turns it off).

option(II_WERROR "Treat compiler warnings as errors" ON)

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
