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
#   chains/, ca/                 the plug-ins' CA chains (make_ca_chains)
#   filters/                     the plug-ins' filter table (make_filter_users)
#   ca/enroll-rsa.pem, .key      the issuing CAs the test certification
#   ca/enroll-sm2.pem, .key      authority signs with (the RSA and SM2 test
#                                hierarchies' intermediates, keys kept)
#   ca/short-coefficient-1024.key an RSA key whose coefficient is a byte
#                                short (its other fields full), for the
#                                authority's fixtures
#   test-ca.sh                   that authority (tests/pki/test-ca.sh),
#                                copied on every run
#   tls-server.pem, .key         a TLS server certificate (serverAuth) for
#                                "localhost" and 127.0.0.1, issued by the
#                                intermediate: the loopback HTTPS server
#                                the launcher's tests start
#   pki.stamp                    written last: the digest of this script
# Keys are unencrypted PEM; everything is test material made at build time.
set -euo pipefail
out=${1:?usage: make-test-pki.sh OUTDIR}
mkdir -p "$out"
# The authority is copied whatever the stamp says: it changes on its own.
cp "$(dirname "$0")/test-ca.sh" "$out/test-ca.sh"
# Made once per version of this script: a folder whose stamp names this
# script's digest is left as it is, so a second run changes nothing.
digest=$(sha256sum "$0" | cut -c 1-64)
if [ "$(cat "$out/pki.stamp" 2>/dev/null)" = "$digest" ]; then
    exit 0
fi
rm -f "$out/pki.stamp"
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
# The certification authority's chains as the enrolment and signing plug-ins
# carry them, and the retired CA certificates their installer hook removes:
#   chains/   what a deployment's chain folder holds (II_CA_CHAIN_DIR):
#             rsa-production.xml, sm2-production.xml, rsa-test.xml,
#             sm2-test.xml  chain documents (roots as registry "Blob" values,
#                           the chain's certificates as a PKCS#7 bag)
#             retired-rsa.txt, retired-sm2.txt, retired-sm2-signing.txt (the
#                           signing plug-in's extra SM2 rows)  one retired CA
#                           certificate a row:
#                           kind|issuer DN|serial hex|subject DN|thumbprint
#   ca/       <name>.der of every CA certificate, <name>.blob of every root
#             written as a registry value, and manifest.txt, a line each:
#             name|role|chain|thumbprint|signature algorithm
# Roles: root and intermediate (a chain document's), retired-root and
# retired-intermediate (a retired table's), decoy-kept (looks like a retired
# one but is not: the same DN with another serial, a serial that is only the
# low-order bytes of a retired serial, a retired serial with more bytes in
# front) and decoy-removed (its DN contains a retired DN, with that CA's
# issuer and serial: the rows match DNs as substrings, so it goes too);
# signing-retired-root, signing-retired-intermediate and signing-decoy-kept
# the same for the signing plug-in's extra SM2 rows.
# DNs are written most specific first, "CN=..., O=..., C=CN", the form the
# plug-ins read certificate names in.
make_ca_chains() {
    local ca=$out/ca chains=$out/chains
    rm -rf "$ca" "$chains"
    mkdir -p "$ca" "$chains"
    : >"$ca/manifest.txt"
    local sm2opt=(-sm3 -sigopt distid:1234567812345678)
    local sm2vfy=(-vfyopt distid:1234567812345678)

    # cakey NAME rsa|sm2
    cakey() {
        if [ "$2" = sm2 ]; then
            openssl genpkey -algorithm SM2 -out "$work/$1.key" 2>/dev/null
        else
            # Retired CAs and decoys only have to look alike: short keys.
            local bits=2048
            case $1 in retired-* | decoy-*) bits=1024 ;; esac
            openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:$bits -out "$work/$1.key" 2>/dev/null
        fi
    }
    # digest options of a signature: sha1, sha256 or sm2
    sigopts() {
        case $1 in
        sm2) echo "${sm2opt[@]}" ;;
        *) echo "-$1" ;;
        esac
    }
    # selfca NAME rsa|sm2 DIGEST SERIAL SUBJECT: a self-signed CA
    selfca() {
        cakey "$1" "$2"
        # shellcheck disable=SC2046
        openssl req -new -x509 -key "$work/$1.key" $(sigopts "$3") -set_serial "$4" -days 7300 -utf8 \
            -subj "$5" -config "$work/ext.cnf" -extensions ca_root -outform DER -out "$ca/$1.der"
    }
    # subca NAME rsa|sm2 DIGEST SERIAL SUBJECT ISSUER: a CA under ISSUER
    subca() {
        cakey "$1" "$2"
        local vfy=()
        [ "$2" = sm2 ] && vfy=("${sm2vfy[@]}")
        # shellcheck disable=SC2046
        openssl req -new -key "$work/$1.key" $(sigopts "$3") -utf8 -subj "$5" -out "$work/$1.csr"
        # shellcheck disable=SC2046
        openssl x509 -req -in "$work/$1.csr" "${vfy[@]}" -CA "$ca/$6.der" -CAform DER -CAkey "$work/$6.key" \
            $(sigopts "$3") -set_serial "$4" -days 3650 -extfile "$work/ext.cnf" -extensions ca_issuing \
            -outform DER -out "$ca/$1.der" 2>/dev/null
    }
    thumbprint() {
        openssl x509 -inform DER -in "$ca/$1.der" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g'
    }
    sigalg() {
        openssl x509 -inform DER -in "$ca/$1.der" -noout -text |
            sed -n 's/^ *Signature Algorithm: *//p' | head -n 1
    }
    # note NAME ROLE CHAIN: the manifest line
    note() {
        printf '%s|%s|%s|%s|%s\n' "$1" "$2" "$3" "$(thumbprint "$1")" "$(sigalg "$1")" >>"$ca/manifest.txt"
    }
    # The "Blob" value of a root: property records {3: SHA-1 hash, 32: the
    # certificate}, each u32 id, u32 1, u32 length (little-endian), bytes.
    le32() {
        printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) \
            $((($1 >> 24) & 255))
    }
    blob() {
        local der=$ca/$1.der hash
        hash=$(thumbprint "$1")
        {
            # shellcheck disable=SC2059
            printf "$(le32 3)$(le32 1)$(le32 20)"
            # shellcheck disable=SC2059
            printf "$(printf '%s' "$hash" | sed 's/../\\x&/g')"
            # shellcheck disable=SC2059
            printf "$(le32 32)$(le32 1)$(le32 "$(stat -c %s "$der")")"
            cat "$der"
        } >"$ca/$1.blob"
        # The walk the plug-in makes before writing a root: the certificate
        # ends the value and its SHA-1 is the key's name.
        tail -c +45 "$ca/$1.blob" | cmp -s - "$der" || {
            echo "make-test-pki: the blob of $1 does not end with its certificate" >&2
            return 1
        }
        [ "$(openssl x509 -inform DER -in <(tail -c +45 "$ca/$1.blob") -noout -fingerprint -sha1 |
            sed 's/.*=//; s/://g')" = "$hash" ] || {
            echo "make-test-pki: the blob of $1 does not carry its thumbprint" >&2
            return 1
        }
    }
    display_dn() {
        openssl x509 -inform DER -in "$ca/$1.der" -noout -subject -nameopt dn_rev,sep_comma_plus_space,utf8 |
            sed 's/^subject=//; s/=/ = /g'
    }
    serial_hex() {
        openssl x509 -inform DER -in "$ca/$1.der" -noout -serial | sed 's/^serial=//'
    }
    # document CHAIN ROOTS... -- BAG...: the chain document of CHAIN
    document() {
        local chain=$1 file=$chains/$1.xml roots=() bag=() part=roots
        shift
        for n in "$@"; do
            if [ "$n" = -- ]; then
                part=bag
            elif [ $part = roots ]; then
                roots+=("$n")
            else
                bag+=("$n")
            fi
        done
        {
            printf '<?xml version="1.0" encoding="UTF-8"?>\n'
            printf '<!-- %s: test chain of the project'"'"'s test PKI; never shipped -->\n' "$chain"
            printf '<!-- roots go into the machine'"'"'s root store, the bag into its CA store -->\n'
            printf '<root>\n  <RootCACertificate>\n'
            local first=1
            for r in "${roots[@]}"; do
                blob "$r"
                # One entry carries a left-to-right mark before its serial,
                # as some published entries do; the attribute is not read.
                local mark=""
                [ $first = 1 ] && mark=$'\u200e'
                first=0
                printf '    <Certificate SerialNum="%s%s" SubjectDN="%s">\n' "$mark" "$(serial_hex "$r")" \
                    "$(display_dn "$r")"
                printf '      <ImportPath>SOFTWARE\\Microsoft\\SystemCertificates\\ROOT\\Certificates</ImportPath>\n'
                printf '      <EntryPoint>%s</EntryPoint>\n' "$(thumbprint "$r")"
                printf '      <Content>%s</Content>\n' "$(base64 -w 0 "$ca/$r.blob")"
                printf '    </Certificate>\n'
                note "$r" root "$chain"
            done
            printf '  </RootCACertificate>\n'
            local pems=()
            for b in "${bag[@]}"; do
                openssl x509 -inform DER -in "$ca/$b.der" -out "$work/$b.pem"
                pems+=(-certfile "$work/$b.pem")
                [[ " ${roots[*]} " == *" $b "* ]] || note "$b" intermediate "$chain"
            done
            openssl crl2pkcs7 -nocrl "${pems[@]}" -outform DER -out "$work/$chain.p7b"
            printf '  <P7bContent>%s</P7bContent>\n' "$(base64 -w 0 "$work/$chain.p7b")"
            printf '</root>\n'
        } >"$file"
    }

    local o="/C=CN/O=QEV Test CA"
    # RSA production: a sha256 and a sha1 root; under the sha256 root the
    # one intermediate signed with sha256WithRSA, the others sha1WithRSA.
    selfca rsa-prod-root-sha256 rsa sha256 0x0101 "$o/CN=QEV Test RSA Root CA 2"
    selfca rsa-prod-root-sha1 rsa sha1 0x0102 "$o/CN=QEV Test RSA Root CA"
    subca rsa-prod-int-sha256 rsa sha256 0x0111 "$o/CN=QEV Test RSA Issuing CA 2" rsa-prod-root-sha256
    subca rsa-prod-int-a rsa sha1 0x0112 "$o/CN=QEV Test RSA Issuing CA" rsa-prod-root-sha1
    subca rsa-prod-int-b rsa sha1 0x0113 "$o/CN=QEV Test RSA Enterprise CA" rsa-prod-root-sha1
    document rsa-production rsa-prod-root-sha256 rsa-prod-root-sha1 -- \
        rsa-prod-root-sha256 rsa-prod-root-sha1 rsa-prod-int-sha256 rsa-prod-int-a rsa-prod-int-b

    # SM2 production: two roots, three intermediates.
    selfca sm2-prod-root-1 sm2 sm2 0x0201 "$o/CN=QEV Test SM2 Root CA"
    selfca sm2-prod-root-2 sm2 sm2 0x0202 "$o/CN=QEV Test SM2 Root CA 2"
    subca sm2-prod-int-1 sm2 sm2 0x0211 "$o/CN=QEV Test SM2 Issuing CA" sm2-prod-root-1
    subca sm2-prod-int-2 sm2 sm2 0x0212 "$o/CN=QEV Test SM2 Enterprise CA" sm2-prod-root-1
    subca sm2-prod-int-3 sm2 sm2 0x0213 "$o/CN=QEV Test SM2 Issuing CA 2" sm2-prod-root-2
    document sm2-production sm2-prod-root-1 sm2-prod-root-2 -- \
        sm2-prod-root-1 sm2-prod-root-2 sm2-prod-int-1 sm2-prod-int-2 sm2-prod-int-3

    # The authority's separate test hierarchies.
    selfca rsa-test-root rsa sha256 0x0301 "$o/CN=QEV Test RSA Test Root CA"
    subca rsa-test-int rsa sha256 0x0311 "$o/CN=QEV Test RSA Test Issuing CA" rsa-test-root
    document rsa-test rsa-test-root -- rsa-test-root rsa-test-int
    selfca sm2-test-root sm2 sm2 0x0401 "$o/CN=QEV Test SM2 Test Root CA"
    subca sm2-test-int sm2 sm2 0x0411 "$o/CN=QEV Test SM2 Test Issuing CA" sm2-test-root
    document sm2-test sm2-test-root -- sm2-test-root sm2-test-int

    # Retired CAs and the decoys around them.
    # (Wine 8 quotes some UTF8String values in CertNameToStrW even with the
    # no-quoting flag, seen on common names of 15 and 23 characters such as
    # "QEV Retired RSA Root CA", and again on one of 31 characters: the names
    # here avoid those lengths, so that the tables' DN texts are what Wine
    # gives.)
    local rdn="O=QEV Test CA, C=CN"
    selfca retired-rsa-root rsa sha1 0x0501 "$o/CN=QEV Retired RSA Root CA 1"
    selfca retired-rsa-root-2 rsa sha1 0x0502 "$o/CN=QEV Retired RSA Root CA 2"
    subca retired-rsa-int-1 rsa sha1 0x5A1B2C3D4E "$o/CN=QEV Retired RSA Issuing CA" retired-rsa-root
    subca retired-rsa-int-2 rsa sha1 0x0522 "$o/CN=QEV Retired RSA Enterprise CA" retired-rsa-root
    subca decoy-rsa-other-serial rsa sha1 0x66 "$o/CN=QEV Retired RSA Issuing CA" retired-rsa-root
    subca decoy-rsa-low-order rsa sha1 0x3D4E "$o/CN=QEV Retired RSA Issuing CA" retired-rsa-root
    subca decoy-rsa-longer rsa sha1 0x775A1B2C3D4E "$o/CN=QEV Retired RSA Issuing CA" retired-rsa-root
    subca decoy-rsa-substring rsa sha1 0x5A1B2C3D4E "$o/CN=QEV Retired RSA Issuing CA/OU=Branch" retired-rsa-root
    selfca retired-sm2-root sm2 sm2 0x0601 "$o/CN=QEV Retired SM2 Root CA 1"
    subca retired-sm2-int sm2 sm2 0x0611 "$o/CN=QEV Retired SM2 Issuing CA" retired-sm2-root
    subca decoy-sm2-low-order sm2 sm2 0x11 "$o/CN=QEV Retired SM2 Issuing CA" retired-sm2-root
    blob retired-rsa-root
    blob retired-rsa-root-2
    blob retired-sm2-root
    for n in retired-rsa-root retired-rsa-root-2; do note $n retired-root retired-rsa; done
    for n in retired-rsa-int-1 retired-rsa-int-2; do note $n retired-intermediate retired-rsa; done
    note retired-sm2-root retired-root retired-sm2
    note retired-sm2-int retired-intermediate retired-sm2
    for n in decoy-rsa-other-serial decoy-rsa-low-order decoy-rsa-longer; do note $n decoy-kept retired-rsa; done
    note decoy-rsa-substring decoy-removed retired-rsa
    note decoy-sm2-low-order decoy-kept retired-sm2

    # The retired tables: intermediates first, then their roots.
    {
        printf '# Retired RSA CA certificates the installer hook removes (test data).\n'
        printf '# kind|issuer DN|serial (hex, most significant byte first)|subject DN|thumbprint\n'
        printf 'intermediate|CN=QEV Retired RSA Root CA 1, %s|5A1B2C3D4E|CN=QEV Retired RSA Issuing CA, %s|\n' "$rdn" "$rdn"
        printf 'intermediate|CN=QEV Retired RSA Root CA 1, %s|0522|CN=QEV Retired RSA Enterprise CA, %s|\n' "$rdn" "$rdn"
        printf 'root|CN=QEV Retired RSA Root CA 1, %s|0501|CN=QEV Retired RSA Root CA 1, %s|%s\n' "$rdn" "$rdn" \
            "$(thumbprint retired-rsa-root)"
        printf 'root|CN=QEV Retired RSA Root CA 2, %s|0502|CN=QEV Retired RSA Root CA 2, %s|%s\n' "$rdn" "$rdn" \
            "$(thumbprint retired-rsa-root-2)"
    } >"$chains/retired-rsa.txt"
    {
        printf '# Retired SM2 CA certificates the installer hook removes (test data).\n'
        printf '# kind|issuer DN|serial (hex, most significant byte first)|subject DN|thumbprint\n'
        printf 'intermediate|CN=QEV Retired SM2 Root CA 1, %s|0611|CN=QEV Retired SM2 Issuing CA, %s|\n' "$rdn" "$rdn"
        printf 'root|CN=QEV Retired SM2 Root CA 1, %s|0601|CN=QEV Retired SM2 Root CA 1, %s|%s\n' "$rdn" "$rdn" \
            "$(thumbprint retired-sm2-root)"
    } >"$chains/retired-sm2.txt"

    # The signing plug-in's own retired SM2 rows, which follow the ones
    # above in its SM2 table: a third retired hierarchy, two intermediates
    # issued by its root, then the root. Roles of their own (signing-*), so
    # that the enrolment plug-in's tests, which preload every retired-* and
    # decoy-* certificate and expect them gone, never meet rows that
    # plug-in does not have. The decoy has the low-order byte of the second
    # intermediate's serial and its DN.
    selfca retired-sm2-root-3 sm2 sm2 0x0701 "$o/CN=QEV Retired SM2 Root CA 3"
    subca retired-sm2-int-3a sm2 sm2 0x0711 "$o/CN=QEV Retired SM2 Issuing CA 3" retired-sm2-root-3
    subca retired-sm2-int-3b sm2 sm2 0x070712 "$o/CN=QEV Retired SM2 Policy CA 3" retired-sm2-root-3
    subca decoy-sm2-signing sm2 sm2 0x0712 "$o/CN=QEV Retired SM2 Policy CA 3" retired-sm2-root-3
    blob retired-sm2-root-3
    note retired-sm2-int-3a signing-retired-intermediate retired-sm2-signing
    note retired-sm2-int-3b signing-retired-intermediate retired-sm2-signing
    note retired-sm2-root-3 signing-retired-root retired-sm2-signing
    note decoy-sm2-signing signing-decoy-kept retired-sm2-signing
    {
        printf '# Retired SM2 CA certificates only the signing plug-in removes (test data),\n'
        printf '# after the rows of retired-sm2.txt.\n'
        printf '# kind|issuer DN|serial (hex, most significant byte first)|subject DN|thumbprint\n'
        printf 'intermediate|CN=QEV Retired SM2 Root CA 3, %s|0711|CN=QEV Retired SM2 Issuing CA 3, %s|\n' "$rdn" "$rdn"
        printf 'intermediate|CN=QEV Retired SM2 Root CA 3, %s|070712|CN=QEV Retired SM2 Policy CA 3, %s|\n' \
            "$rdn" "$rdn"
        printf 'root|CN=QEV Retired SM2 Root CA 3, %s|0701|CN=QEV Retired SM2 Root CA 3, %s|%s\n' "$rdn" "$rdn" \
            "$(thumbprint retired-sm2-root-3)"
    } >"$chains/retired-sm2-signing.txt"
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

# The enrolment CAs: the test hierarchies' intermediates with their keys.
keep_enrolment_cas() {
    openssl x509 -inform DER -in "$out/ca/rsa-test-int.der" -out "$out/ca/enroll-rsa.pem"
    cp "$work/rsa-test-int.key" "$out/ca/enroll-rsa.key"
    openssl x509 -inform DER -in "$out/ca/sm2-test-int.der" -out "$out/ca/enroll-sm2.pem"
    cp "$work/sm2-test-int.key" "$out/ca/enroll-sm2.key"
    # The fixtures' key with a coefficient one byte short (one key in 256).
    bash "$(dirname "$0")/test-ca.sh" short-coefficient-key 1024 "$out/ca/short-coefficient-1024.key"
}

# The loopback HTTPS server's certificate (tests/launcher/loopback_server.h).
tls_server() {
    cat >"$work/tls.cnf" <<'CNF'
[tls]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
CNF
    key "$out/tls-server.key" 2048
    openssl req -new -key "$out/tls-server.key" -subj "/C=CN/O=XC Test Bank/CN=localhost" -out "$work/tls-server.csr"
    openssl x509 -req -in "$work/tls-server.csr" -CA "$out/issuing.pem" -CAkey "$out/issuing.key" -set_serial 0x30 \
        -days 3650 -sha256 -extfile "$work/tls.cnf" -extensions tls -out "$out/tls-server.pem" 2>/dev/null
}

tls_server
make_ca_chains
make_filter_users
keep_enrolment_cas
echo "$digest" >"$out/pki.stamp"
