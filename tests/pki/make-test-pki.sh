#!/usr/bin/env bash
# Makes the tests' RSA certification hierarchy with the openssl command
# line, into the folder given (the build runs it into bin/pki):
#   root.pem, root.key           self-signed root CA
#   issuing.pem, issuing.key     intermediate CA under the root; the tests
#                                issue user certificates with it
#                                (tests/pki/test_pki.h)
#   chain.pem                    issuing + root
#   user-self-signed.der         negative: a user certificate signed by its
#                                own key, subject = issuer
#   user-expired.der             negative: issued by the intermediate, valid
#                                only in 2020
#   user-expired.key             its key
#   user-enterprise.der          user certificates issued by the intermediate
#   user-units.der               for the token manager's key tree, one
#   user-units-lower.der         subject each: first OU "Enterprises" (then
#   user-personal.der            "Branch 1"), "Units", "units", none, "Users",
#   user-other-ou.der            none with a Chinese common name, and
#   user-personal-zh.der         "Customers" (a bank customer's)
#   user-customers.der           (serials 0x10-0x16, valid 2025-01-01 to 2035-01-01)
# Keys are unencrypted PEM; everything is test material made at build time.
set -euo pipefail
out=${1:?usage: make-test-pki.sh OUTDIR}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PKI_WORK="$work"

cat >"$work/ext.cnf" <<'CNF'
[ca_root]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ca_issuing]
basicConstraints = critical, CA:true, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[user]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment
[ca]
default_ca = expired_ca
[expired_ca]
database = $ENV::PKI_WORK/index.txt
new_certs_dir = $ENV::PKI_WORK
serial = $ENV::PKI_WORK/serial
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
x509_extensions = user
[any]
commonName = supplied
organizationalUnitName = optional
organizationName = optional
countryName = optional
CNF

key() {
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:"$2" -out "$1" 2>/dev/null
}

key "$out/root.key" 2048
openssl req -new -x509 -key "$out/root.key" -sha256 -days 3650 -subj "/C=CN/O=XC Test Bank/CN=XC Test Root CA" \
    -set_serial 1 -config "$work/ext.cnf" -extensions ca_root -out "$out/root.pem"

key "$out/issuing.key" 2048
openssl req -new -key "$out/issuing.key" -subj "/C=CN/O=XC Test Bank/CN=XC Test Issuing CA" -out "$work/issuing.csr"
openssl x509 -req -in "$work/issuing.csr" -CA "$out/root.pem" -CAkey "$out/root.key" -set_serial 2 -days 3650 \
    -sha256 -extfile "$work/ext.cnf" -extensions ca_issuing -out "$out/issuing.pem" 2>/dev/null
cat "$out/issuing.pem" "$out/root.pem" >"$out/chain.pem"

key "$work/self.key" 1024
openssl req -new -x509 -key "$work/self.key" -sha256 -days 365 -subj "/C=CN/O=XC Test Bank/OU=Users/CN=Self Signed User" \
    -set_serial 3 -config "$work/ext.cnf" -extensions user -outform DER -out "$out/user-self-signed.der"

key "$out/user-expired.key" 1024
openssl req -new -key "$out/user-expired.key" -subj "/C=CN/O=XC Test Bank/OU=Users/CN=Expired User" \
    -out "$work/expired.csr"
: >"$work/index.txt"
echo 04 >"$work/serial"
openssl ca -batch -config "$work/ext.cnf" -cert "$out/issuing.pem" -keyfile "$out/issuing.key" \
    -startdate 20200101000000Z -enddate 20200102000000Z -in "$work/expired.csr" -out "$work/expired.pem" \
    -notext 2>/dev/null
openssl x509 -in "$work/expired.pem" -outform DER -out "$out/user-expired.der"

# The key tree's user certificates: a throw-away key each, subjects in UTF-8.
serial=16
for entry in \
    "user-enterprise|/C=CN/O=XC Test Bank/OU=Enterprises/OU=Branch 1/CN=Enterprise User" \
    "user-units|/C=CN/O=XC Test Bank/OU=Units/CN=Units User" \
    "user-units-lower|/C=CN/O=XC Test Bank/OU=units/CN=Lower Units User" \
    "user-personal|/C=CN/O=XC Test Bank/CN=Personal User" \
    "user-other-ou|/C=CN/O=XC Test Bank/OU=Users/CN=Other Unit User" \
    "user-personal-zh|/C=CN/O=XC Test Bank/CN=张三" \
    "user-customers|/C=CN/O=XC Test Bank/OU=Customers/CN=Customer User"; do
    name=${entry%%|*}
    key "$work/$name.key" 1024
    openssl req -new -utf8 -key "$work/$name.key" -subj "${entry#*|}" -out "$work/$name.csr"
    printf '%X\n' $serial >"$work/serial"
    openssl ca -batch -utf8 -config "$work/ext.cnf" -cert "$out/issuing.pem" -keyfile "$out/issuing.key" \
        -startdate 20250101000000Z -enddate 20350101000000Z -preserveDN -in "$work/$name.csr" \
        -out "$work/$name.pem" -notext 2>/dev/null
    openssl x509 -in "$work/$name.pem" -outform DER -out "$out/$name.der"
    serial=$((serial + 1))
done

# ---- The plug-ins' CA chains (chains/ and ca/) ------------------------------
make_ca_chains() {
    :
}

# ---- The plug-ins' filter table certificates (filters/) ---------------------
make_filter_users() {
    # User certificates for the filter tables of the certificate queries
    # (filters/): known names with an e-mail address (E=) and a state (S=),
    # key usage 0xC0, 0x20 and none, key identifiers present and absent,
    # serial numbers short, long and with the top bit set, decoys of one
    # serial and key identifier (shorter, longer, same low-order bytes),
    # RSA and SM2 signatures. users.txt lists them, one a line:
    #   <stem> <key usage hex or -> <key id hex or -> <serial hex> <sig>
    # (<stem>.der the certificate, <stem>.key its key, unencrypted PEM).
    # Serials and key ids in hexadecimal as the openssl command prints them
    # (serials most significant byte first). Beside them sm2-ca.pem (the
    # SM2 issuer) and serial-ab01.der (a serial held as 01 AB).
    local dir="$out/filters"
    rm -rf "$dir"
    mkdir -p "$dir"
    local fw="$work/filters"
    mkdir -p "$fw"
    # The target of the serial and key id decoys.
    local target_serial=5A6B7C8D
    local target_ski=A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4
    cat >"$fw/ca.cnf" <<CNF
[ca]
default_ca = fca
[fca]
database = $fw/index.txt
new_certs_dir = $fw
serial = $fw/serial
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
email_in_dn = yes
[any]
commonName = supplied
[sm2_ca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ku_c0]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, nonRepudiation
subjectKeyIdentifier = hash
[ku_20]
basicConstraints = CA:false
keyUsage = critical, keyEncipherment
subjectKeyIdentifier = hash
[ku_none]
basicConstraints = CA:false
subjectKeyIdentifier = none
[target]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
subjectKeyIdentifier = $target_ski
[decoy_short]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
subjectKeyIdentifier = ${target_ski:0:32}
[decoy_long]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
subjectKeyIdentifier = ${target_ski}55
[decoy_low]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
subjectKeyIdentifier = ${target_ski:0:38}4B
CNF
    : >"$fw/index.txt"
    # SM2 certification authority of this folder (SM2 with SM3, default id).
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out "$dir/sm2-ca.key" 2>/dev/null
    openssl req -new -x509 -key "$dir/sm2-ca.key" -sm3 -sigopt distid:1234567812345678 -days 3650 \
        -subj "/C=CN/O=XC Test Bank/CN=XC Test SM2 CA" -set_serial 0x51 -config "$fw/ca.cnf" -extensions sm2_ca \
        -out "$dir/sm2-ca.pem" 2>/dev/null
    : >"$dir/users.txt"
    # stem|subject|serial|extensions|start|end|algorithm
    local entry stem subj serial ext start end alg ku ski
    for entry in \
        "sign-c0|/C=CN/ST=Beijing Shi/O=XC Test Bank/OU=Filters/emailAddress=gamma@example.cn/CN=Gamma bEtA Signer|4A|ku_c0|20250101000000Z|20350101000000Z|rsa" \
        "enc-20|/C=CN/ST=Shanghai Shi/O=XC Test Bank/OU=Filters/CN=Delta Encipherer|80A1B2|ku_20|20260615123456Z|20360615123456Z|rsa" \
        "plain|/C=CN/O=XC Test Bank/OU=Filters/CN=Epsilon Plain 张三|0102030405060708090A0B0C0D0E0F1011|ku_none|20250101000000Z|20350101000000Z|rsa" \
        "target|/C=CN/O=XC Test Bank/OU=Decoys/CN=Target User|$target_serial|target|20250101000000Z|20350101000000Z|rsa" \
        "decoy-short|/C=CN/O=XC Test Bank/OU=Decoys/CN=Shorter Decoy|${target_serial:4}|decoy_short|20250101000000Z|20350101000000Z|rsa" \
        "decoy-long|/C=CN/O=XC Test Bank/OU=Decoys/CN=Longer Decoy|01$target_serial|decoy_long|20250101000000Z|20350101000000Z|rsa" \
        "decoy-low|/C=CN/O=XC Test Bank/OU=Decoys/CN=Low Order Decoy|11${target_serial:2}|decoy_low|20250101000000Z|20350101000000Z|rsa" \
        "sm2-sign|/C=CN/ST=Guangdong/O=XC Test Bank/OU=Filters/emailAddress=zeta@example.cn/CN=Zeta SM2 Signer|7F01|ku_c0|20250101000000Z|20350101000000Z|sm2"; do
        IFS='|' read -r stem subj serial ext start end alg <<<"$entry"
        echo "$serial" >"$fw/serial"
        if [ "$alg" = sm2 ]; then
            openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out "$dir/$stem.key" 2>/dev/null
            openssl req -new -utf8 -key "$dir/$stem.key" -sm3 -sigopt distid:1234567812345678 -subj "$subj" \
                -out "$fw/$stem.csr"
            openssl ca -batch -utf8 -config "$fw/ca.cnf" -cert "$dir/sm2-ca.pem" -keyfile "$dir/sm2-ca.key" -md sm3 \
                -sigopt distid:1234567812345678 -vfyopt distid:1234567812345678 -extfile "$fw/ca.cnf" \
                -extensions "$ext" -startdate "$start" \
                -enddate "$end" -preserveDN -in "$fw/$stem.csr" -out "$fw/$stem.pem" -notext 2>/dev/null
        else
            openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$dir/$stem.key" 2>/dev/null
            openssl req -new -utf8 -key "$dir/$stem.key" -subj "$subj" -out "$fw/$stem.csr"
            openssl ca -batch -utf8 -config "$fw/ca.cnf" -cert "$out/issuing.pem" -keyfile "$out/issuing.key" \
                -extfile "$fw/ca.cnf" -extensions "$ext" -startdate "$start" -enddate "$end" -preserveDN \
                -in "$fw/$stem.csr" -out "$fw/$stem.pem" -notext 2>/dev/null
        fi
        openssl x509 -in "$fw/$stem.pem" -outform DER -out "$dir/$stem.der"
        case $ext in
        ku_c0) ku=C0 ;; ku_20) ku=20 ;; ku_none) ku=- ;; *) ku=80 ;;
        esac
        ski=$(openssl x509 -in "$fw/$stem.pem" -noout -ext subjectKeyIdentifier 2>/dev/null | sed -n '2p' | tr -d ' :')
        echo "$stem $ku ${ski:--} $serial $alg" >>"$dir/users.txt"
    done
    # A serial whose DER bytes are AB 01 (the integer -0x54FF): CryptoAPI
    # holds it as 01 AB, which the information text shows as "ab01".
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$fw/serial-ab01.key" 2>/dev/null
    openssl req -new -key "$fw/serial-ab01.key" -subj "/C=CN/O=XC Test Bank/OU=Filters/CN=Serial AB01" \
        -out "$fw/serial-ab01.csr"
    openssl x509 -req -in "$fw/serial-ab01.csr" -CA "$out/issuing.pem" -CAkey "$out/issuing.key" -set_serial -0x54FF \
        -days 3650 -sha256 -outform DER -out "$dir/serial-ab01.der" 2>/dev/null
}

make_ca_chains
make_filter_users
date -u +%FT%TZ >"$out/pki.stamp"
