# Sourced by the test runner, the demo and the benchmark: registers the II
# provider's test flavour in the Wine prefix of WINEPREFIX under its name,
# in both registry views: the x64 test link in the 64-bit view, the x86 one
# in the 32-bit view (Wow6432Node). The older tokens' provider is registered
# the same way: Quessar.dll in the 32-bit view, and for the tests only its
# x64 build Quessar_64.dll in the 64-bit view; the V2.0 keys' provider
# stand-in (tests/dvcsp) likewise, DVCSP_rvlt.dll and DVCSP_rvlt_64.dll.
# The values are rewritten at every run,
# since the prefix is shared by runs and clones. Wine's own provider stays
# the default of type 1: "Provider Types\Type 001" is never touched.
II_PROV_NAME="Halvoring Pelltor CSP V1 For QEV"
DV_PROV_NAME="Dalvern CSP for RVLT v1.0"
DV2_PROV_NAME="Dalvern CSP for RVLT v2.0"

# ii_register_provider <top>: 0 when every written view holds the values.
ii_register_provider() {
    local top=$1 arch view image key rc=0
    for arch in x64 x86 dv64 dv86 v264 v286; do
        key="HKLM\\Software\\Microsoft\\Cryptography\\Defaults\\Provider\\$II_PROV_NAME"
        case $arch in
            x64) view=/reg:64; image="$top/build/x64/bin/Vantrel_64_shim.dll" ;;
            x86) view=/reg:32; image="$top/build/x86/bin/Vantrel_shim.dll" ;;
            dv64) view=/reg:64; image="$top/build/x64/bin/Quessar_64.dll" ;;
            dv86) view=/reg:32; image="$top/build/x86/bin/Quessar.dll" ;;
            v264) view=/reg:64; image="$top/build/x64/bin/DVCSP_rvlt_64.dll" ;;
            v286) view=/reg:32; image="$top/build/x86/bin/DVCSP_rvlt.dll" ;;
        esac
        case $arch in
            dv*) key="HKLM\\Software\\Microsoft\\Cryptography\\Defaults\\Provider\\$DV_PROV_NAME" ;;
            v2*) key="HKLM\\Software\\Microsoft\\Cryptography\\Defaults\\Provider\\$DV2_PROV_NAME" ;;
        esac
        [ -f "$image" ] || continue
        image="Z:$(echo "$image" | tr / '\\')"
        /usr/lib/wine/wine64 reg add "$key" /v "Image Path" /t REG_SZ /d "$image" /f $view >/dev/null 2>&1 &&
            /usr/lib/wine/wine64 reg add "$key" /v Type /t REG_DWORD /d 1 /f $view >/dev/null 2>&1 &&
            /usr/lib/wine/wine64 reg add "$key" /v SigInFile /t REG_DWORD /d 0 /f $view >/dev/null 2>&1 ||
            rc=1
    done
    return $rc
}
