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
    :
}

make_ca_chains
make_filter_users
date -u +%FT%TZ >"$out/pki.stamp"
