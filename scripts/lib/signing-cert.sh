# shellcheck shell=bash
# A throwaway code-signing key and certificate for the signing checks.
# Source it (bash), then:
#   make_signing_cert DIR   writes into DIR (which must exist):
#     ca.pem                a self-signed CA, the trust anchor to verify with
#     signer.pem signer.key a code-signing certificate from that CA, its key
#     signer.p12 password   the same as PKCS#12, and the file's password
# Both certificates are valid from 2000 to 2099: the signing time of a
# reproducible build is the commit's time, which lies before the moment
# the certificates are made, and must fall inside their validity.
make_signing_cert() {
  local dir=$1
  mkdir -p "$dir/new"
  : >"$dir/index.txt"
  echo 01 >"$dir/serial"
  cat >"$dir/ca.cnf" <<CNF
[ca]
default_ca = throwaway
[throwaway]
database = $dir/index.txt
new_certs_dir = $dir/new
serial = $dir/serial
default_md = sha256
policy = any_name
unique_subject = no
[any_name]
commonName = supplied
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[signer_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
  local dates=(-startdate 20000101000000Z -enddate 20991231235959Z)
  {
    openssl req -new -newkey rsa:2048 -nodes -keyout "$dir/ca.key" -out "$dir/ca.csr" \
      -subj "/CN=quillrelay throwaway signing CA"
    openssl ca -batch -config "$dir/ca.cnf" -selfsign -keyfile "$dir/ca.key" \
      -extensions ca_ext "${dates[@]}" -in "$dir/ca.csr" -out "$dir/ca.pem" -notext
    openssl req -new -newkey rsa:2048 -nodes -keyout "$dir/signer.key" -out "$dir/signer.csr" \
      -subj "/CN=quillrelay throwaway signer"
    openssl ca -batch -config "$dir/ca.cnf" -cert "$dir/ca.pem" -keyfile "$dir/ca.key" \
      -extensions signer_ext "${dates[@]}" -in "$dir/signer.csr" -out "$dir/signer.pem" -notext
    openssl rand -hex 16 >"$dir/password"
    openssl pkcs12 -export -in "$dir/signer.pem" -inkey "$dir/signer.key" \
      -certfile "$dir/ca.pem" -passout "file:$dir/password" -out "$dir/signer.p12"
  } >"$dir/openssl.log" 2>&1 || { cat "$dir/openssl.log" >&2; return 1; }
}
