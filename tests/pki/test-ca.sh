#!/usr/bin/env bash
# The tests' certification authority for the enrolment plug-in's imports.
# It lies in bin/pki beside the issuing CAs it signs with
# (ca/enroll-rsa.pem/.key, ca/enroll-sm2.pem/.key, made by make-test-pki.sh)
# and is run natively between the steps of a page, from a Wine test
# program too (tests/enrollment/test_ca_run.h).
#
#   test-ca.sh issue ALG BITS REQUEST TEMPKEY OUTDIR
#     ALG rsa|sm2; BITS the RSA encryption key's length (ignored for sm2);
#     REQUEST the plug-in's request text (base64, CR LF lines); TEMPKEY the
#     temporary key's text (base64 of the RSAPublicKey DER, or of the
#     136-byte Sm2CaPublicKey), or "-" for the exchange key the double
#     request carries (the key the plug-in deciphers with when the
#     encryption key goes into the request's container). Verifies the
#     request and writes to OUTDIR:
#       sign.der sign.txt   the signing certificate for the request's key
#       enc.der enc.txt     the encryption certificate for a pair made here
#       enc.key             that pair's private key (PEM)
#       envelope.txt        the pair's private key enciphered for TEMPKEY
#       envelope-c1c2c3.txt (sm2) the same ciphertext in C1 C2 C3 order
#     A .txt certificate is its base64 with "," after every 64 characters.
#   test-ca.sh fixtures ALG BITS REQUEST TEMPKEY OUTDIR
#     issue, then the bad and the odd envelopes, and OUTDIR/fixtures.txt, a
#     line each: NAME EXPECTED_HRESULT_HEX ENVELOPE_FILE CERT_FILE (files
#     relative to OUTDIR; beside a CERT_FILE x.txt lie x.der and, for the
#     positive ones, x.key).
#     The fixtures are enciphered for enc.key's public key, the key a
#     successful import of envelope.txt leaves in the container; imported
#     in the file's order, each positive one leaves the key the next is
#     enciphered for. again.txt: enc.key for enc.key.
#   test-ca.sh short-coefficient-key BITS OUT
#     an RSA key of BITS whose coefficient is one byte short (the fixtures
#     take ca/short-coefficient-BITS.key when the PKI holds one)
#
# The envelope text: three headers of 16 zero-padded decimal digits
# (device type, encrypt type, session key type), then two fields, each its
# length in 16 digits and base64 text with "," inserted and a final ",".
# Each field is the DER of SEQUENCE { INTEGER 1, OCTET STRING value }.
#   RSA: field A the 24-byte 3DES key, PKCS#1 v1.5 under TEMPKEY; field B
#        the pair's RSAPrivateKey DER, 3DES-ECB with PKCS#5 padding.
#   SM2: field A empty (session key type 0); field B the SM2 ciphertext of
#        the 32-byte private key d under TEMPKEY, raw C1 C3 C2 (C1 = X Y).
# Exit 0 on success; otherwise the reason on stderr and a non-zero status.
# Everything here is test material; random keys come from openssl.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sm2id=1234567812345678

die() {
    echo "test-ca: $*" >&2
    exit 1
}

# ---- bytes ------------------------------------------------------------------
hexof() { xxd -p "$1" | tr -d '\n'; }
unhex() { xxd -r -p; }
# slice FILE OFFSET LENGTH: those bytes to stdout
slice() { tail -c +$(($2 + 1)) "$1" | head -c "$3"; }
# der_tlv TAG HEX: one DER element, definite length
der_tlv() {
    local n=$((${#2} / 2)) len
    if [ $n -lt 128 ]; then
        len=$(printf '%02x' $n)
    elif [ $n -lt 256 ]; then
        len=$(printf '81%02x' $n)
    elif [ $n -lt 65536 ]; then
        len=$(printf '82%04x' $n)
    else
        len=$(printf '83%06x' $n)
    fi
    printf '%s%s%s' "$1" "$len" "$2"
}
# commas: the text on stdin with "," after every 64 characters and at the end
commas() { tr -d '\n' | fold -w 64 | sed 's/$/,/' | tr -d '\n'; }
b64() { base64 -w 0 "$1"; }
# decode_text FILE OUT: base64 text (any "," CR LF and blanks dropped) to bytes
decode_text() {
    tr -d ', \r\n\t' <"$1" | base64 -d >"$2" 2>/dev/null || die "$1 is not base64 text"
    [ -s "$2" ] || die "$1 is empty"
}

# ---- DER reading through asn1parse -----------------------------------------
# children FILE: the top element's children, a line each: OFFSET HL LENGTH TYPE...
children() {
    openssl asn1parse -inform DER -in "$1" 2>/dev/null |
        sed -nE 's/^ *([0-9]+):d=1 +hl= *([0-9]+) +l= *([0-9]+) +(prim|cons): *(.*)$/\1 \2 \3 \5/p'
}
# child FILE N OUT: the Nth child (from 1), whole element, to OUT
child() {
    local off hl len
    read -r off hl len _ < <(children "$1" | sed -n "$2p") || die "$1 has no element $2"
    slice "$1" "$off" $((hl + len)) >"$3"
}
# child_value FILE N OUT: the Nth child's value bytes
child_value() {
    local off hl len
    read -r off hl len _ < <(children "$1" | sed -n "$2p") || die "$1 has no element $2"
    slice "$1" $((off + hl)) "$len" >"$3"
}

# ---- the request -------------------------------------------------------------
# read_request ALG: verifies $w/req.der and leaves $w/subject.der (the
# Name), $w/spki.pem (the request key) and, for a double request,
# $w/exchange.bin (the exchange key of the attribute .63)
read_request() {
    local alg=$1
    decode_text "$request" "$w/req.der"
    [ "$(children "$w/req.der" | wc -l)" = 3 ] || die "the request is not a signed request"
    child "$w/req.der" 1 "$w/info.der"
    child "$w/req.der" 2 "$w/sigalg.der"
    child_value "$w/req.der" 3 "$w/sigbits"
    tail -c +2 "$w/sigbits" >"$w/sig.bin"
    child "$w/info.der" 2 "$w/subject.der"
    child "$w/info.der" 3 "$w/spki.der"
    openssl pkey -pubin -inform DER -in "$w/spki.der" -out "$w/spki.pem" 2>/dev/null ||
        die "the request's key does not load"
    local parts sigoid
    parts=$(children "$w/info.der" | wc -l)
    sigoid=$(openssl asn1parse -inform DER -in "$w/sigalg.der" | sed -n 's/.*OBJECT *://p' | head -n 1)
    if [ "$alg" = rsa ] && [ "$parts" = 3 ]; then
        openssl req -inform DER -in "$w/req.der" -verify -noout 2>/dev/null || die "the request's signature is bad"
    elif [ "$alg" = rsa ]; then
        local md
        case $sigoid in
        sha1WithRSAEncryption) md=sha1 ;;
        md5WithRSAEncryption) md=md5 ;;
        sha256WithRSAEncryption) md=sha256 ;;
        *) die "unknown request signature $sigoid" ;;
        esac
        openssl dgst -"$md" -verify "$w/spki.pem" -signature "$w/sig.bin" "$w/info.der" >/dev/null 2>&1 ||
            die "the request's signature is bad"
    else
        [ "$sigoid" = SM2-with-SM3 ] || die "unknown request signature $sigoid"
        openssl pkeyutl -verify -pubin -inkey "$w/spki.pem" -rawin -digest sm3 -pkeyopt distid:$sm2id \
            -in "$w/info.der" -sigfile "$w/sig.bin" >/dev/null 2>&1 || die "the request's signature is bad"
    fi
    if openssl asn1parse -inform DER -in "$w/info.der" | grep -q ":1\.2\.840\.113549\.1\.9\.63$"; then
        read_exchange_key "$alg"
    fi
    return 0
}

# read_exchange_key ALG: the attribute .63 OCTET STRING { 30 { 1, key } }
read_exchange_key() {
    local at
    at=$(openssl asn1parse -inform DER -in "$w/info.der" |
        sed -n '/:1\.2\.840\.113549\.1\.9\.63$/{n;s/^ *\([0-9]*\):.*OCTET STRING.*/\1/p}')
    [ -n "$at" ] || die "the double request has no exchange key"
    openssl asn1parse -inform DER -in "$w/info.der" -strparse "$at" -noout -out "$w/exchange.seq" >/dev/null ||
        die "the exchange key attribute does not decode"
    child_value "$w/exchange.seq" 2 "$w/exchange.bin"
    if [ "$1" = rsa ]; then
        openssl rsa -RSAPublicKey_in -inform DER -in "$w/exchange.bin" -noout 2>/dev/null ||
            die "the exchange key is not an RSA public key"
    else
        [ "$(stat -c %s "$w/exchange.bin")" = 136 ] || die "the exchange key is not 136 bytes"
    fi
}

# ---- certificates ------------------------------------------------------------
# issue_cert ALG KEY.pem PROFILE STEM: a certificate with the request's exact
# subject for the public key in KEY.pem, signed by the enrolment CA of
# ALG, as STEM.der and STEM.txt. The subject travels in a throw-away
# request signed with the RSA CA's key; the certificate takes KEY.pem.
issue_cert() {
    local alg=$1 key=$2 profile=$3 stem=$4 ca=$here/ca/enroll-$1
    openssl pkey -in "$key" -pubout -out "$w/force.pem" 2>/dev/null ||
        openssl pkey -pubin -in "$key" -out "$w/force.pem" 2>/dev/null || die "no key in $key"
    local info
    info=$(der_tlv 30 "020100$(hexof "$w/subject.der")$(hexof "$w/carrier-spki.der")a000")
    printf '%s' "$info" | unhex >"$w/carrier-info.der"
    openssl dgst -sha256 -sign "$here/ca/enroll-rsa.key" -out "$w/carrier.sig" "$w/carrier-info.der"
    der_tlv 30 "$info$(der_tlv 30 06092a864886f70d01010b0500)$(der_tlv 03 "00$(hexof "$w/carrier.sig")")" |
        unhex >"$w/carrier.der"
    local sign=(-sha256)
    [ "$alg" = sm2 ] && sign=(-sm3 -sigopt "distid:$sm2id")
    openssl x509 -req -inform DER -in "$w/carrier.der" -force_pubkey "$w/force.pem" -CA "$ca.pem" -CAkey "$ca.key" \
        "${sign[@]}" -set_serial "0x$(openssl rand -hex 8)" -days 3650 -extfile "$w/ext.cnf" \
        -extensions "$profile" -outform DER -out "$stem.der" 2>"$w/x509.err" ||
        die "issuing $(basename "$stem") failed: $(cat "$w/x509.err")"
    b64 "$stem.der" | commas >"$stem.txt"
}

write_profiles() {
    cat >"$w/ext.cnf" <<'CNF'
[sign]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, nonRepudiation
[enc_rsa]
basicConstraints = CA:false
keyUsage = critical, keyEncipherment, dataEncipherment
[enc_sm2]
basicConstraints = CA:false
keyUsage = critical, keyEncipherment, dataEncipherment, keyAgreement
CNF
    openssl pkey -in "$here/ca/enroll-rsa.key" -pubout -outform DER -out "$w/carrier-spki.der"
}

# new_key ALG BITS FILE: a fresh key pair (PEM), as openssl makes it (an
# RSA key's private or CRT exponent is now and then a byte short).
new_key() {
    if [ "$1" = rsa ]; then
        openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:"$2" -out "$3" 2>/dev/null
    else
        openssl genpkey -algorithm SM2 -out "$3" 2>/dev/null
    fi
}
# rsa_field_bytes KEY: the bytes of n e d p q dp dq qinv, as asn1parse shows
# them (without sign bytes)
rsa_field_bytes() {
    openssl rsa -in "$1" -traditional -outform DER 2>/dev/null | openssl asn1parse -inform DER |
        sed -n '3,10s/.*INTEGER *://p' | while read -r v; do printf '%s ' $((${#v} / 2)); done | sed 's/ $//'
}

# ---- envelopes ---------------------------------------------------------------
# field HEX: the DER SEQUENCE { INTEGER 1, OCTET STRING HEX } as the text
# of a field: its length in 16 digits, then base64 with the commas
field() {
    local text
    text=$(der_tlv 30 "020101$(der_tlv 04 "$1")" | unhex | base64 -w 0 | commas)
    printf '%016d%s' ${#text} "$text"
}
# raw_field TEXT: a field of TEXT as it is
raw_field() { printf '%016d%s' ${#1} "$1"; }
header() { printf '%016d%016d%016d' "$1" "$2" "$3"; }

# load_tempkey ALG: TEMPKEY as $w/temp.pem
load_tempkey() {
    if [ "$tempkey" = - ]; then
        [ -f "$w/exchange.bin" ] || die "TEMPKEY - needs a double request"
        cp "$w/exchange.bin" "$w/temp.bin"
    else
        decode_text "$tempkey" "$w/temp.bin"
    fi
    if [ "$1" = rsa ]; then
        openssl rsa -RSAPublicKey_in -inform DER -in "$w/temp.bin" -pubout -out "$w/temp.pem" 2>/dev/null ||
            die "the temporary key is not an RSAPublicKey"
    else
        [ "$(stat -c %s "$w/temp.bin")" = 136 ] || die "the temporary key is not 136 bytes"
        # X and Y big-endian at 8 and 72, as an SM2 SubjectPublicKeyInfo
        printf '%s04%s%s' 3059301306072a8648ce3d020106082a811ccf5501822d034200 \
            "$(slice "$w/temp.bin" 8 32 | xxd -p | tr -d '\n')" \
            "$(slice "$w/temp.bin" 72 32 | xxd -p | tr -d '\n')" | unhex >"$w/temp.der"
        openssl pkey -pubin -inform DER -in "$w/temp.der" -out "$w/temp.pem" 2>/dev/null ||
            die "the temporary key is not a point of the SM2 curve"
    fi
}

# rsa_parts KEY SESSIONHEX: $w/sess.hex (field A's value) and $w/priv.hex
# (field B's value) for the RSA key KEY; the session key is the first 24
# bytes of SESSIONHEX, the whole of it is wrapped
rsa_parts() {
    openssl rsa -in "$1" -traditional -outform DER -out "$w/pkcs1.der" 2>/dev/null
    openssl enc -des-ede3 -nosalt -K "${2:0:48}" -in "$w/pkcs1.der" -out "$w/priv.enc"
    printf '%s' "$2" | unhex >"$w/session.bin"
    openssl pkeyutl -encrypt -pubin -inkey "$w/temp.pem" -in "$w/session.bin" -out "$w/session.enc"
    rm -f "$w/session.bin" "$w/pkcs1.der"
    hexof "$w/session.enc" >"$w/sess.hex"
    hexof "$w/priv.enc" >"$w/priv.hex"
}

# sm2_parts KEY: $w/c1c3c2.hex and $w/c1c2c3.hex, the ciphertext of KEY's d
sm2_parts() {
    openssl ec -in "$1" -outform DER -out "$w/ec.der" 2>/dev/null
    child_value "$w/ec.der" 2 "$w/d.bin"
    [ "$(stat -c %s "$w/d.bin")" = 32 ] || die "the SM2 key's d is not 32 bytes"
    openssl pkeyutl -encrypt -pubin -inkey "$w/temp.pem" -in "$w/d.bin" -out "$w/ct.der"
    rm -f "$w/d.bin" "$w/ec.der"
    local x y c3 c2
    x=$(child_value "$w/ct.der" 1 /dev/stdout | xxd -p | tr -d '\n')
    y=$(child_value "$w/ct.der" 2 /dev/stdout | xxd -p | tr -d '\n')
    c3=$(child_value "$w/ct.der" 3 /dev/stdout | xxd -p | tr -d '\n')
    c2=$(child_value "$w/ct.der" 4 /dev/stdout | xxd -p | tr -d '\n')
    x=$(pad32 "$x")
    y=$(pad32 "$y")
    printf '%s%s%s%s' "$x" "$y" "$c3" "$c2" >"$w/c1c3c2.hex"
    printf '%s%s%s%s' "$x" "$y" "$c2" "$c3" >"$w/c1c2c3.hex"
}
# pad32 HEX: a coordinate as 32 bytes (sign byte dropped, zeros in front)
pad32() {
    local h=$1
    while [ ${#h} -gt 64 ] && [ "${h:0:2}" = 00 ]; do h=${h:2}; done
    while [ ${#h} -lt 64 ]; do h=0$h; done
    printf '%s' "$h"
}

envelope_rsa() { # OUT: the envelope of $w/sess.hex and $w/priv.hex
    { header 0 1 306; field "$(cat "$w/sess.hex")"; field "$(cat "$w/priv.hex")"; } >"$1"
}
envelope_sm2() { # HEXFILE OUT
    { header 0 1 0; raw_field ""; field "$(cat "$1")"; } >"$2"
}

# ---- issue -------------------------------------------------------------------
issue() {
    read_request "$alg"
    load_tempkey "$alg"
    issue_cert "$alg" "$w/spki.pem" sign "$out/sign"
    new_key "$alg" "$bits" "$out/enc.key"
    issue_cert "$alg" "$out/enc.key" "enc_$alg" "$out/enc"
    if [ "$alg" = rsa ]; then
        rsa_parts "$out/enc.key" "$(openssl rand -hex 24)"
        envelope_rsa "$out/envelope.txt"
    else
        sm2_parts "$out/enc.key"
        envelope_sm2 "$w/c1c3c2.hex" "$out/envelope.txt"
        envelope_sm2 "$w/c1c2c3.hex" "$out/envelope-c1c2c3.txt"
    fi
}

# ---- fixtures ----------------------------------------------------------------
# note NAME CODE ENVELOPE CERT: a line of fixtures.txt
note() { printf '%s %s %s %s\n' "$1" "$2" "$3" "$4" >>"$out/fixtures.txt"; }
# bad NAME CODE: writes $out/NAME.txt from stdin, with the genuine certificate
bad() {
    cat >"$out/$1.txt"
    note "$1" "$2" "$1.txt" enc.txt
}
# der_field HEXDER: a field holding the bytes HEXDER (whatever they are)
der_field() {
    local text
    text=$(printf '%s' "$1" | unhex | base64 -w 0 | commas)
    raw_field "$text"
}

fixtures() {
    issue
    : >"$out/fixtures.txt"
    # From here on everything is enciphered for enc.key: the key that the
    # import of envelope.txt leaves in the container. Each positive fixture
    # leaves a key the next one is enciphered for (session-32 and c1c2c3
    # leave enc.key again; short-coefficient comes last).
    openssl pkey -in "$out/enc.key" -pubout -out "$w/temp.pem"
    if [ "$alg" = rsa ]; then
        rsa_parts "$out/enc.key" "$(openssl rand -hex 24)"
        envelope_rsa "$out/again.txt"
    else
        sm2_parts "$out/enc.key"
        envelope_sm2 "$w/c1c3c2.hex" "$out/again.txt"
        envelope_sm2 "$w/c1c2c3.hex" "$out/c1c2c3.txt"
    fi
    local a b head keyhex skt=0
    [ "$alg" = rsa ] && skt=306
    head=$(header 0 1 $skt)
    if [ "$alg" = rsa ]; then
        a=$(field "$(cat "$w/sess.hex")")
        keyhex=$(cat "$w/priv.hex")
    else
        a=$(raw_field "")
        keyhex=$(cat "$w/c1c3c2.hex")
    fi
    b=$(field "$keyhex")
    local body=${a}${b}
    local val1
    val1=020101$(der_tlv 04 "$keyhex")

    { header 3 1 $skt; printf '%s' "$body"; } | bad device-type-3 A0071404
    { header 0 0 $skt; printf '%s' "$body"; } | bad encrypt-type-0 A0071405
    { header 0 1 307; printf '%s' "$body"; } | bad session-key-type-307 A0071406
    if [ "$alg" = rsa ]; then
        { header 0 1 0; printf '%s' "$body"; } | bad session-key-type-0 A0071406
    fi
    # field B without its final ",": the same base64, one character shorter
    local btext=${b:16}
    { printf '%s%s' "$head" "$a"; raw_field "${btext%,}"; } | bad no-final-comma A0071403
    { printf '%s%s%016d%s' "$head" "$a" $((${#btext} + 1)) "$btext"; } | bad length-past-end A0071403
    { printf '%s%s' "$head" "$(printf '%016d' -1)"; printf '%s' "$b"; } | bad negative-length A0071403
    printf '%s' "${head:0:47}" | bad short-envelope A0071403
    { printf '%s%s' "$head" "$a"; der_field "$(der_tlv 30 "${val1}0400")"; } | bad three-children A0071403
    local whole
    whole=$(der_tlv 30 "$val1")
    { printf '%s%s' "$head" "$a"; der_field "${whole:0:$((${#whole} - 20))}"; } | bad truncated-der A0071403
    # an indefinite length whose end-of-contents never comes (no two zero
    # bytes anywhere); a well-formed indefinite length is BER the reader takes
    { printf '%s%s' "$head" "$a"; der_field "30800201010403414243"; } | bad indefinite-length A0071403
    { printf '%s%s' "$head" "$a"; der_field "30847fffffff${val1}"; } | bad hostile-length A0071403
    { printf '%s%s' "$head" "$a"; der_field "3003020101"; } | bad one-child A0071403

    # a certificate of another key with the genuine envelope
    new_key "$alg" "$bits" "$w/other.key"
    issue_cert "$alg" "$w/other.key" "enc_$alg" "$out/other-key"
    note other-key-cert 80090015 again.txt other-key.txt

    if [ "$alg" = rsa ]; then
        rsa_fixtures
    else
        note c1c2c3 0 c1c2c3.txt enc.txt
    fi
}

rsa_fixtures() {
    # a key of another length than BITS, with its own certificate
    local otherbits=1024
    [ "$bits" = 1024 ] && otherbits=768
    new_key rsa $otherbits "$out/other-length.key"
    issue_cert rsa "$out/other-length.key" enc_rsa "$out/other-length"
    rsa_parts "$out/other-length.key" "$(openssl rand -hex 24)"
    envelope_rsa "$out/other-length-envelope.txt"
    note other-length A0071403 other-length-envelope.txt other-length.txt

    # a key of the public exponent 3 with its own certificate: the plug-in's
    # private key blob always says 65537
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:"$bits" -pkeyopt rsa_keygen_pubexp:3 \
        -out "$out/exponent-3.key" 2>/dev/null
    issue_cert rsa "$out/exponent-3.key" enc_rsa "$out/exponent-3"
    rsa_parts "$out/exponent-3.key" "$(openssl rand -hex 24)"
    envelope_rsa "$out/exponent-3-envelope.txt"
    note exponent-3 80090015 exponent-3-envelope.txt exponent-3.txt

    # the session key wrapped as 32 bytes: the first 24 are the 3DES key
    rsa_parts "$out/enc.key" "$(openssl rand -hex 32)"
    envelope_rsa "$out/session-32.txt"
    note session-32 0 session-32.txt enc.txt

    # a key whose coefficient is one byte shorter than half the modulus
    if [ -f "$here/ca/short-coefficient-$bits.key" ]; then
        cp "$here/ca/short-coefficient-$bits.key" "$out/short-coefficient.key"
    else
        short_coefficient_key "$bits" "$out/short-coefficient.key"
    fi
    issue_cert rsa "$out/short-coefficient.key" enc_rsa "$out/short-coefficient"
    rsa_parts "$out/short-coefficient.key" "$(openssl rand -hex 24)"
    envelope_rsa "$out/short-coefficient-envelope.txt"
    note short-coefficient 0 short-coefficient-envelope.txt short-coefficient.txt
}

# short_coefficient_key BITS OUT: RSA keys of BITS until one's coefficient
# has BITS/16 - 1 bytes (about one key in 256), in four lanes side by side,
# at most 1000 keys a lane. make-test-pki.sh keeps one of 1024 bits in
# ca/short-coefficient-1024.key; other lengths are made here on demand.
short_coefficient_key() {
    local want=$(($1 / 16 - 1)) lanes=$w/lanes
    mkdir -p "$lanes"
    for lane in 1 2 3 4; do
        short_coefficient_lane "$1" "$want" "$lanes" $lane &
    done
    wait
    [ -f "$lanes/found.key" ] || die "no $1-bit key with a short coefficient in 4000 tries"
    mv "$lanes/found.key" "$2"
}
short_coefficient_lane() {
    local tries=0 len key=$3/try$4.key
    while [ $tries -lt 1000 ] && [ ! -e "$3/found" ]; do
        tries=$((tries + 1))
        openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:"$1" -out "$key" 2>/dev/null
        # d, dp, dq full, the coefficient one byte short
        len=$(rsa_field_bytes "$key" | cut -d ' ' -f 3,6,7,8)
        if [ "$len" = "$(($1 / 8)) $(($1 / 16)) $(($1 / 16)) $2" ] && mkdir "$3/found" 2>/dev/null; then
            mv "$key" "$3/found.key"
            break
        fi
    done
    rm -f "$key"
}

# ---- main ----------------------------------------------------------------------
if [ "${1:-}" = short-coefficient-key ] && [ $# = 3 ]; then
    w=$(mktemp -d)
    trap 'rm -rf "$w"' EXIT
    short_coefficient_key "$2" "$3"
    exit 0
fi
[ $# = 6 ] || die "usage: test-ca.sh issue|fixtures rsa|sm2 BITS REQUEST TEMPKEY OUTDIR"
cmd=$1 alg=$2 bits=$3 request=$4 tempkey=$5 out=$6
case $alg in rsa | sm2) ;; *) die "ALG is rsa or sm2, not $alg" ;; esac
case $bits in '' | *[!0-9]*) die "BITS is a number, not $bits" ;; esac
[ "$alg" = sm2 ] || [ "$bits" -ge 512 ] || die "BITS $bits is too short"
[ -f "$request" ] || die "no request file $request"
[ "$tempkey" = - ] || [ -f "$tempkey" ] || die "no temporary key file $tempkey"
mkdir -p "$out"
w=$(mktemp -d)
trap 'rm -rf "$w"' EXIT
write_profiles
case $cmd in
issue) issue ;;
fixtures) fixtures ;;
*) die "unknown command $cmd" ;;
esac
