# The test PKI's retired CA tables with every serial made non-hex ("zz" in
# front), so that each row fails before it deletes anything:
#   cmake -DIN=<chains folder> -DOUT=<folder> -P failing_rows.cmake
cmake_policy(VERSION 3.16)
file(MAKE_DIRECTORY ${OUT})
foreach(table retired-rsa.txt retired-sm2.txt)
    file(STRINGS ${IN}/${table} lines)
    set(content "# Every serial below is not hex: each row fails.\n")
    foreach(line IN LISTS lines)
        if(line MATCHES "^[a-z]+\\|")
            string(REGEX REPLACE "^([a-z]+\\|[^|]*\\|)" "\\1zz" line "${line}")
            string(APPEND content "${line}\n")
        endif()
    endforeach()
    file(WRITE ${OUT}/${table} "${content}")
endforeach()
