#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A signed release, made with keys thrown away afterwards: a certificate authority and a
# code-signing certificate (openssl), an OpenPGP key without a passphrase in a temporary
# GnuPG home. scripts/package --sign signs with the certificate and key files; a second run
# with the same key as a PKCS#12 file (through the environment) must give the same bytes.
# Then every program and DLL of each zip verifies against the authority (osslsigncode
# verify), dist/SHA256SUMS.asc verifies with gpgv and the sums hold; a changed SHA256SUMS
# fails gpgv. The unsigned dist/ that was there comes back afterwards.
# Run as: tests/package/check_signing.sh (after scripts/package, from the same build trees)
set -euo pipefail
cd "$(dirname "$0")/../.."
[ -n "${SOURCE_DATE_EPOCH:-}" ] || SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH

failures=0
fail() {
    echo "check_signing: $*" >&2
    failures=$((failures + 1))
}

keys=$(mktemp -d /tmp/brackwater-signing.XXXXXX)
unsigned=build/dist-unsigned
rm -rf "$unsigned"
[ ! -d dist ] || mv dist "$unsigned"
cleanup() {
    GNUPGHOME=$keys/gnupg gpgconf --kill gpg-agent 2>/dev/null || true
    rm -rf "$keys" dist
    [ ! -d "$unsigned" ] || mv "$unsigned" dist
}
trap cleanup EXIT

# ---- The throwaway keys.
(
    cd "$keys"
    openssl req -x509 -newkey rsa:3072 -nodes -keyout ca.key -out ca.pem -days 2 \
        -subj "/CN=Brackwater test authority" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
    openssl req -newkey rsa:3072 -nodes -keyout signer.key -out signer.csr \
        -subj "/CN=Brackwater test signer"
    printf '%s\n' basicConstraints=CA:FALSE keyUsage=critical,digitalSignature \
        extendedKeyUsage=codeSigning >signer.ext
    openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 2 \
        -extfile signer.ext -out signer.pem
    cat signer.pem ca.pem >chain.pem
    echo "a throwaway password" >password
    openssl pkcs12 -export -inkey signer.key -in signer.pem -certfile ca.pem \
        -passout file:password -out signer.p12
    # The OpenPGP key dates from before the signature it makes, at SOURCE_DATE_EPOCH.
    mkdir -m 700 gnupg
    gpg --homedir gnupg --batch --passphrase '' --faked-system-time "$((SOURCE_DATE_EPOCH - 86400))!" \
        --quick-gen-key "Brackwater test release key" rsa3072 sign never
    gpg --homedir gnupg --with-colons --list-secret-keys | awk -F: '/^fpr/ { print $10; exit }' >fingerprint
    gpg --homedir gnupg --export "$(cat fingerprint)" >release-key.gpg
) >"$keys/make.log" 2>&1 || { cat "$keys/make.log" >&2; exit 1; }
fingerprint=$(cat "$keys/fingerprint")

# ---- Signed twice: from the files, then from the PKCS#12 through the environment.
echo "check_signing: scripts/package --sign, with a certificate and key"
scripts/package --sign --cert "$keys/chain.pem" --key "$keys/signer.key" \
    --gpg-homedir "$keys/gnupg" --gpg-key "$fingerprint" >"$keys/first.log" 2>&1 ||
    { cat "$keys/first.log" >&2; exit 1; }
mv dist "$keys/first"
echo "check_signing: scripts/package --sign, with the same key as PKCS#12"
BRACKWATER_SIGN_PKCS12=$keys/signer.p12 BRACKWATER_SIGN_PASS_FILE=$keys/password \
    BRACKWATER_GPG_HOMEDIR=$keys/gnupg BRACKWATER_GPG_KEY=$fingerprint \
    scripts/package --sign >"$keys/second.log" 2>&1 || { cat "$keys/second.log" >&2; exit 1; }
for file in "$keys"/first/*; do
    cmp -s "$file" "dist/$(basename "$file")" ||
        fail "$(basename "$file") differs between two signed runs with the same key"
done
[ -f dist/SHA256SUMS.asc ] || fail "no dist/SHA256SUMS.asc"

# ---- Every signature verifies.
signed=0
for zip in dist/*.zip; do
    unpacked=$keys/unpacked/$(basename "$zip" .zip)
    mkdir -p "$unpacked"
    unzip -q "$zip" -d "$unpacked"
    while IFS= read -r program; do
        if osslsigncode verify -CAfile "$keys/ca.pem" -in "$program" >"$keys/verify.log" 2>&1; then
            signed=$((signed + 1))
        else
            fail "${program#"$unpacked"/} of $(basename "$zip") does not verify: $(tail -n 5 "$keys/verify.log")"
        fi
    done < <(find "$unpacked" -type f \( -iname '*.exe' -o -iname '*.dll' \) | sort)
done
[ "$signed" -gt 0 ] || fail "no program or DLL in the zips"
gpgv --keyring "$keys/release-key.gpg" dist/SHA256SUMS.asc dist/SHA256SUMS >"$keys/gpgv.log" 2>&1 ||
    fail "gpgv refuses dist/SHA256SUMS.asc: $(cat "$keys/gpgv.log")"
(cd dist && sha256sum --quiet -c SHA256SUMS) || fail "dist/SHA256SUMS does not hold"
cp dist/SHA256SUMS "$keys/changed"
echo "0000  an added line" >>"$keys/changed"
! gpgv --keyring "$keys/release-key.gpg" dist/SHA256SUMS.asc "$keys/changed" >/dev/null 2>&1 ||
    fail "gpgv takes a changed SHA256SUMS"

if [ "$failures" -gt 0 ]; then
    echo "check_signing: $failures failures" >&2
    exit 1
fi
echo "check_signing: $signed programs and DLLs signed and verified, SHA256SUMS.asc verified," \
    "the same bytes from a second signing"
