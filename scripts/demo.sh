#!/usr/bin/env bash
# The main job: with a (virtual) II token plugged in, a plain CryptoAPI
# program signs through the II provider under 64-bit and 32-bit Wine (also
# a transaction document and SM3 data after the key's button), and OpenSSL
# verifies every signature and the PKCS#7 message. Then, shorter, the older
# tokens' provider over the stand-in token in both bitnesses: its
# end-to-end test program signs a PKCS#7 message that OpenSSL verifies.
#
# Builds what it needs, makes a profile-C token whose certificates carry the
# unit "Units" (so the PIN given as a provider parameter is cached) with its
# CA, starts a virtual-token server of its own, registers the provider in
# both registry views, runs the client in each bitness and checks its
# outputs with the openssl command. Stops what it started by process id;
# exits non-zero when any check fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/wine-env.sh"
. "$top/scripts/provider-reg.sh"

# Only what the demo runs: the virtual token's server, control tool and
# fixture builder; in each Windows build the provider's test flavour, the
# dialog library it loads from its folder and the plain client. The build
# folders and options are those of `make test`, which later adds the rest.
echo "== building (native virtual token, x64 and x86)"
# The older tokens' provider's end-to-end test program brings Quessar, the
# stand-in token and the scripted dialog library with it.
bash "$top/scripts/build.sh" native:vtokend,vtokenctl,vtoken_fixture \
    x64:vantrel_shim,Fennow,csp_sign_client,test_prov_e2e x86:vantrel_shim,Fennow,csp_sign_client,test_prov_e2e

work=$(mktemp -d /tmp/ii-demo-XXXXXX)
vtoken_pid=
cleanup() {
    if [ -n "$vtoken_pid" ]; then
        kill "$vtoken_pid" 2>/dev/null || true
        wait "$vtoken_pid" 2>/dev/null || true
    fi
    ii_wine_stop
    rm -rf "$work"
}
trap cleanup EXIT

bin="$top/build/native/bin"
echo "== a profile-C token whose certificates carry the unit Units, and its CA"
"$bin/vtoken_fixture" --out "$work/fixture" --profile C --ou Units --ca-out "$work/ca.der"
openssl x509 -inform DER -in "$work/ca.der" -out "$work/ca.pem"

echo "== starting the virtual-token server"
"$bin/vtokend" --dir "$work/state" --tokens 1 --port-file "$work/addr" >"$work/vtokend.log" 2>&1 </dev/null &
vtoken_pid=$!
for _ in $(seq 1 100); do
    [ -s "$work/addr" ] && break
    sleep 0.1
done
[ -s "$work/addr" ] || { echo "the virtual-token server did not start"; exit 1; }
VTOKEN_ADDR=$(cat "$work/addr")
export VTOKEN_ADDR
slot=$("$bin/vtokenctl" "$VTOKEN_ADDR" list | awk 'NR == 1 { print $1 }')
[ "$("$bin/vtokenctl" "$VTOKEN_ADDR" load "$slot" "$work/fixture")" = ok ]
# The key's button is pressed at once for signing with confirmation.
[ "$("$bin/vtokenctl" "$VTOKEN_ADDR" policy "$slot" auto-ok 0)" = ok ]
"$bin/vtokenctl" "$VTOKEN_ADDR" list

ii_wine_start
echo "== registering \"$II_PROV_NAME\" in both registry views"
ii_register_provider "$top"

failures=0
check() {  # check <label> <command...>: prints OpenSSL's own line
    local label=$1 line
    shift
    if line=$("$@" 2>&1); then
        printf '  %-34s %s\n' "$label" "$(echo "$line" | tail -n 1)"
    else
        printf '  %-34s FAILED: %s\n' "$label" "$(echo "$line" | tail -n 1)"
        failures=$((failures + 1))
    fi
}

for arch in x64 x86; do
    out="$work/out-$arch"
    echo "== the plain client under $arch Wine"
    rc=0
    (cd "$top/build/$arch/bin" &&
        "$(ii_wine_loader "$arch")" ./csp_sign_client.exe "Z:$(echo "$out" | tr / '\\')" 12345678) \
        >"$work/client-$arch.log" 2>&1 || rc=$?
    sed 's/^/  /' "$work/client-$arch.log"
    if [ $rc -ne 0 ] || ! grep -q '^0 failures' "$work/client-$arch.log"; then
        echo "  the client reported failures (exit $rc)"
        failures=$((failures + 1))
    fi
    echo "== OpenSSL verifies the $arch outputs"
    if [ ! -f "$out/rsa_cert.der" ]; then
        echo "  no certificate was written"
        failures=$((failures + 1))
        continue
    fi
    openssl x509 -inform DER -in "$out/rsa_cert.der" -pubkey -noout >"$out/pub.pem"
    openssl x509 -inform DER -in "$out/rsa_cert.der" -out "$out/rsa_cert.pem"
    check "certificate issued by the CA" openssl verify -CAfile "$work/ca.pem" -purpose any "$out/rsa_cert.pem"
    check "RSA-1024 SHA-1 signature" openssl dgst -sha1 -verify "$out/pub.pem" \
        -signature "$out/rsa_sha1.sig" "$out/data.bin"
    check "RSA-1024 SHA-256 (HP_HASHVAL)" openssl dgst -sha256 -verify "$out/pub.pem" \
        -signature "$out/rsa_sha256.sig" "$out/data.bin"
    check "PKCS#7 (CryptSignMessage, SHA-1)" openssl cms -verify -inform DER -in "$out/rsa_sha1.p7s" \
        -CAfile "$work/ca.pem" -purpose any -out /dev/null
    check "RSA-1024 SHA-256 document (button)" openssl dgst -sha256 -verify "$out/pub.pem" \
        -signature "$out/rsa_tx_sha256.sig" "$out/tx.xml"
    if [ -f "$out/sm2_cert.der" ]; then
        openssl x509 -inform DER -in "$out/sm2_cert.der" -pubkey -noout >"$out/sm2_pub.pem"
    fi
    check "SM2 with SM3 (button, default id)" openssl dgst -sm3 -verify "$out/sm2_pub.pem" \
        -sigopt distid:1234567812345678 -signature "$out/sm2_sm3.sig" "$out/data.bin"
done

# The older tokens' provider "Dalvern CSP for RVLT v1.0" over the stand-in
# token: the end-to-end test program makes a key set, a key pair and its
# certificate on the token and signs a PKCS#7 message through crypt32; the
# openssl command checks the message it leaves beside it.
for arch in x64 x86; do
    out="$top/build/$arch/bin/prov_e2e_out"
    rm -rf "$out"
    echo "== the older tokens' provider under $arch Wine"
    rc=0
    (cd "$top/build/$arch/bin" && "$(ii_wine_loader "$arch")" ./test_prov_e2e.exe) \
        >"$work/prov-e2e-$arch.log" 2>&1 || rc=$?
    grep -E '^\[  (PASSED|FAILED) ' "$work/prov-e2e-$arch.log" | tr -d '\r' | sed 's/^/  /' || true
    if [ $rc -ne 0 ]; then
        tail -n 20 "$work/prov-e2e-$arch.log" | sed 's/^/  | /'
        echo "  the end-to-end program failed (exit $rc)"
        failures=$((failures + 1))
    fi
    if [ ! -f "$out/signed.p7s" ]; then
        echo "  no signed message was written"
        failures=$((failures + 1))
        continue
    fi
    check "PKCS#7 through the older provider" openssl cms -verify -inform DER -in "$out/signed.p7s" \
        -CAfile "$out/chain.pem" -purpose any -out /dev/null
done

echo "== card exchanges logged by the server: $("$bin/vtokenctl" "$VTOKEN_ADDR" log 100000 | grep -c . || true)," \
    "interleaved: $("$bin/vtokenctl" "$VTOKEN_ADDR" violations)"
if [ "$failures" -ne 0 ]; then
    echo "== $failures checks failed"
    exit 1
fi
echo "== every signature and the PKCS#7 messages verified with OpenSSL"
