#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A signed release, made with materials that this run makes now and throws away afterwards:
# a certificate authority and a code-signing certificate valid from now (openssl), an OpenPGP
# key made now without a passphrase in a temporary GnuPG home. scripts/package --sign signs
# with the certificate and key files, then again with the same key as a PKCS#12 file through
# the environment and an RFC 3161 timestamp server of this run's own on the loopback (openssl ts
# behind a small HTTP server). Each time:
#   - every program and DLL of each zip verifies against the authority (osslsigncode verify),
#     signed at the time of the run, not before its certificate (the second time countersigned
#     by the timestamp server at that time); each .deb is the unsigned
#     one's bytes; and the first time, scripts/package --check finds each signed zip, its
#     signatures removed, the same as an unsigned build from scratch;
#   - dist/SHA256SUMS.asc verifies with gpgv, made at the time of the run, not before its key,
#     and the sums hold; a changed SHA256SUMS fails gpgv.
# A key that gpg will not sign with, and a certificate with another's key, fail with gpg's and
# osslsigncode's own reasons. The unsigned dist/ that was there comes back afterwards.
# Run as: tests/package/check_signing.sh (after scripts/package, from the same build trees)
set -euo pipefail
cd "$(dirname "$0")/../.."
[ -d dist ] || { echo "check_signing: no dist/: run scripts/package first" >&2; exit 2; }

failures=0
fail() {
    echo "check_signing: $*" >&2
    failures=$((failures + 1))
}

keys=$(mktemp -d /tmp/brackwater-signing.XXXXXX)
unsigned=build/dist-unsigned
rm -rf "$unsigned"
mv dist "$unsigned"
tsa_pid=""
cleanup() {
    [ -z "$tsa_pid" ] || kill "$tsa_pid" 2>/dev/null || true
    GNUPGHOME=$keys/gnupg gpgconf --kill gpg-agent 2>/dev/null || true
    rm -rf "$keys" dist
    [ ! -d "$unsigned" ] || mv "$unsigned" dist
}
trap cleanup EXIT

# ---- The throwaway materials, made now.
started=$(date +%s)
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
    openssl genrsa -out other.key 3072 # a key that is not the certificate's
    openssl req -newkey rsa:3072 -nodes -keyout tsa.key -out tsa.csr -subj "/CN=Brackwater test timestamps"
    printf '%s\n' basicConstraints=CA:FALSE keyUsage=critical,digitalSignature \
        extendedKeyUsage=critical,timeStamping >tsa.ext
    openssl x509 -req -in tsa.csr -CA ca.pem -CAkey ca.key -set_serial 3 -days 2 -extfile tsa.ext \
        -out tsa.pem
    echo "a throwaway password" >password
    openssl pkcs12 -export -inkey signer.key -in signer.pem -certfile ca.pem \
        -passout file:password -out signer.p12
    mkdir -m 700 gnupg
    gpg --homedir gnupg --batch --passphrase '' --quick-gen-key "Brackwater test release key" \
        rsa3072 sign never
    gpg --homedir gnupg --with-colons --list-secret-keys | awk -F: '/^fpr/ { print $10; exit }' >fingerprint
    gpg --homedir gnupg --with-colons --list-keys | awk -F: '/^pub/ { print $6; exit }' >created
    gpg --homedir gnupg --export "$(cat fingerprint)" >release-key.gpg
) >"$keys/make.log" 2>&1 || { cat "$keys/make.log" >&2; exit 1; }
fingerprint=$(cat "$keys/fingerprint")
key_created=$(cat "$keys/created")
certificate_from=$(date -d "$(openssl x509 -in "$keys/signer.pem" -noout -startdate | sed 's/^notBefore=//')" +%s)

# The timestamp server: openssl ts answers each query that a small HTTP server on the loopback
# takes; it prints its port once it listens.
cat >"$keys/tsa.cnf" <<EOF
[ tsa ]
default_tsa = this_run
[ this_run ]
serial = $keys/tsa.serial
signer_cert = $keys/tsa.pem
certs = $keys/ca.pem
signer_key = $keys/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
EOF
cat >"$keys/tsa.py" <<'EOF'
import http.server, subprocess, sys
class Server(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers["Content-Length"]))
        reply = subprocess.run(["openssl", "ts", "-reply", "-config", sys.argv[1], "-queryfile",
                                "/dev/stdin", "-out", "/dev/stdout"], input=query, capture_output=True)
        self.send_response(200 if reply.returncode == 0 else 500)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply.stdout)))
        self.end_headers()
        self.wfile.write(reply.stdout)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Server)
print(server.server_address[1], flush=True)
server.serve_forever()
EOF

# check_release HOW [TIMESTAMPED]: the signed dist/ against the unsigned one, and every signature.
check_release() {
    local how=$1 timestamped=${2:-} file name signed=0 program when a
    for file in "$unsigned"/*.deb; do
        cmp -s "$file" "dist/$(basename "$file")" || fail "$how: $(basename "$file") differs from the unsigned one"
    done
    for file in "$unsigned"/*.zip; do
        name=$(basename "$file" .zip)
        a=$keys/$how/$name
        mkdir -p "$a"
        unzip -q "dist/$name.zip" -d "$a"
        while IFS= read -r program; do
            if ! osslsigncode verify -CAfile "$keys/ca.pem" -in "$a/$program" >"$keys/verify.log" 2>&1; then
                fail "$how: $program of $name.zip does not verify: $(tail -n 5 "$keys/verify.log")"
                continue
            fi
            signed=$((signed + 1))
            when=$(sed -n 's/^[[:space:]]*Signing time: //p' "$keys/verify.log" | head -n 1)
            when=$(date -d "$when" +%s 2>/dev/null || echo 0)
            [ "$when" -ge "$((started - 1))" ] && [ "$when" -ge "$certificate_from" ] ||
                fail "$how: $program of $name.zip is dated $when, before the run ($started) or its certificate ($certificate_from)"
            if [ -n "$timestamped" ]; then
                osslsigncode verify -CAfile "$keys/ca.pem" -TSA-CAfile "$keys/ca.pem" -in "$a/$program" \
                    >"$keys/verify.log" 2>&1 || fail "$how: the timestamp of $program does not verify: $(tail -n 5 "$keys/verify.log")"
                when=$(sed -n 's/^[[:space:]]*Timestamp time: //p' "$keys/verify.log" | head -n 1)
                when=$(date -d "$when" +%s 2>/dev/null || echo 0)
                [ "$when" -ge "$((started - 1))" ] ||
                    fail "$how: $program of $name.zip has no timestamp of the run: $(grep -i timestamp "$keys/verify.log" | head -n 3)"
            fi
        done < <(cd "$a" && find . -type f \( -iname '*.exe' -o -iname '*.dll' \) | sed 's|^\./||' | sort)
    done
    [ "$signed" -gt 0 ] || fail "$how: no program or DLL in the zips"
    gpgv --keyring "$keys/release-key.gpg" dist/SHA256SUMS.asc dist/SHA256SUMS >"$keys/gpgv.log" 2>&1 ||
        fail "$how: gpgv refuses dist/SHA256SUMS.asc: $(cat "$keys/gpgv.log")"
    when=$(gpg --list-packets dist/SHA256SUMS.asc 2>/dev/null | sed -n 's/.*, created \([0-9]*\),.*/\1/p' | head -n 1)
    [ "${when:-0}" -ge "$started" ] && [ "${when:-0}" -ge "$key_created" ] ||
        fail "$how: SHA256SUMS.asc is dated ${when:-never}, before the run ($started) or its key ($key_created)"
    (cd dist && sha256sum --quiet -c SHA256SUMS) || fail "$how: dist/SHA256SUMS does not hold"
    cp dist/SHA256SUMS "$keys/changed"
    echo "0000  an added line" >>"$keys/changed"
    ! gpgv --keyring "$keys/release-key.gpg" dist/SHA256SUMS.asc "$keys/changed" >/dev/null 2>&1 ||
        fail "$how: gpgv takes a changed SHA256SUMS"
    echo "check_signing: $how: $signed programs and DLLs signed and verified, SHA256SUMS.asc verified"
}

echo "check_signing: scripts/package --sign --check, with a certificate and key"
scripts/package --sign --check --cert "$keys/chain.pem" --key "$keys/signer.key" \
    --gpg-homedir "$keys/gnupg" --gpg-key "$fingerprint" >"$keys/first.log" 2>&1 ||
    { cat "$keys/first.log" >&2; exit 1; }
for file in "$unsigned"/*.zip; do
    grep -qx "package: $(basename "$file"): the same bytes, its signatures removed" "$keys/first.log" ||
        fail "--check does not show $(basename "$file") as the unsigned bytes: $(grep "$(basename "$file")" "$keys/first.log")"
done
check_release certificate-and-key
echo "check_signing: scripts/package --sign, with the same key as PKCS#12 and a timestamp server"
python3 "$keys/tsa.py" "$keys/tsa.cnf" >"$keys/tsa.port" 2>"$keys/tsa.log" &
tsa_pid=$!
for _ in $(seq 600); do # hang guard: a minute for the server to listen
    [ ! -s "$keys/tsa.port" ] || break
    kill -0 "$tsa_pid" 2>/dev/null || break
    sleep 0.1
done
[ -s "$keys/tsa.port" ] || { echo "check_signing: the timestamp server did not start: $(cat "$keys/tsa.log")" >&2; exit 1; }
BRACKWATER_SIGN_PKCS12=$keys/signer.p12 BRACKWATER_SIGN_PASS_FILE=$keys/password \
    BRACKWATER_SIGN_TIMESTAMP_URL=http://127.0.0.1:$(cat "$keys/tsa.port") \
    BRACKWATER_GPG_HOMEDIR=$keys/gnupg BRACKWATER_GPG_KEY=$fingerprint \
    scripts/package --sign >"$keys/second.log" 2>&1 || { cat "$keys/second.log" >&2; exit 1; }
check_release pkcs12-timestamped timestamped
kill "$tsa_pid"
tsa_pid=""

# ---- Failures say the tool's own reason.
# expect_refusal WHAT TEXT COMMAND...: COMMAND fails, and its output holds TEXT.
expect_refusal() {
    local what=$1 text=$2
    shift 2
    if "$@" >"$keys/refused.log" 2>&1; then
        fail "$what: signed all the same"
    elif ! grep -qF -- "$text" "$keys/refused.log"; then
        fail "$what: no \"$text\" in: $(tail -n 8 "$keys/refused.log")"
    fi
}
expect_refusal "a key that gpg does not have" "gpg: skipped" \
    scripts/package --sign --cert "$keys/chain.pem" --key "$keys/signer.key" \
    --gpg-homedir "$keys/gnupg" --gpg-key 0000000000000000000000000000000000000000
expect_refusal "a certificate with another's key" "osslsigncode could not sign" \
    scripts/package --sign --cert "$keys/chain.pem" --key "$keys/other.key" \
    --gpg-homedir "$keys/gnupg" --gpg-key "$fingerprint"
grep -q "consistency of a private key" "$keys/refused.log" || fail "osslsigncode's reason is not shown"

if [ "$failures" -gt 0 ]; then
    echo "check_signing: $failures failures" >&2
    exit 1
fi
echo "check_signing: two signed releases, dated at the run (once by a timestamp server) and verified," \
    "the same bytes as the unsigned packages with their signatures removed; gpg's and osslsigncode's refusals shown"
